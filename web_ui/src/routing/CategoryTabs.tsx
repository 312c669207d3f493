// The model categories as a tab bar; the chosen one is current.
import type { ModelType } from './routing';

export interface CategoryTabsProps {
  categories: ModelType[];
  current: string;
  disabled: boolean;
  onChoose(key: string): void;
}

export function CategoryTabs({ categories, current, disabled, onChoose }: CategoryTabsProps) {
  return (
    <div className="segmented" role="tablist">
      {categories.map((c) => (
        <button
          key={c.key}
          type="button"
          role="tab"
          aria-selected={c.key === current}
          className={`segmented__item${c.key === current ? ' is-current' : ''}`}
          disabled={disabled}
          onClick={() => onChoose(c.key)}
        >
          {c.displayName || c.key}
        </button>
      ))}
    </div>
  );
}

import { afterEach, describe, expect, it } from 'vitest';
import { render, unmountAll } from '../test/render';
import { AgentIcon } from './AgentIcon';
import { builtinViews } from './catalog';

afterEach(unmountAll);

describe('Agent marks', () => {
  it('draws every built-in Agent as its letter, with no image to load', async () => {
    const views = builtinViews();
    const { container } = await render(
      <>
        {views.map((v) => (
          <AgentIcon key={v.id} agent={v} />
        ))}
      </>,
    );
    expect(container.querySelectorAll('img')).toHaveLength(0);
    expect([...container.querySelectorAll('.agent-icon')].map((m) => m.textContent)).toEqual(views.map((v) => v.initial));
  });

  it('an Agent of the platform takes the letter of its name; one without a name the neutral mark', async () => {
    const { container } = await render(
      <>
        <AgentIcon agent={{ id: 'aider', name: 'aider chat' }} />
        <AgentIcon agent={{ id: 'x' }} />
      </>,
    );
    const [named, bare] = container.querySelectorAll('.agent-icon');
    expect(named.textContent).toBe('A');
    expect(bare.querySelectorAll('circle')).toHaveLength(3);
  });
});

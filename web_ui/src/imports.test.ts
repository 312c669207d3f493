// The interface's modules import each other in one direction only: a cycle
// (type imports included) means two modules lean on each other, and the next
// change to either has to know both.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

const IMPORT = /^\s*(?:import|export)\b[^'";]*?['"](\.{1,2}\/[^'"]+)['"]/gm;

function resolve(files: Record<string, string>, from: string, spec: string): string | null {
  const parts = from.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  const base = parts.join('/');
  for (const c of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`]) if (c in files) return c;
  return null;
}

function importGraph(files: Record<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of Object.entries(files)) {
    const out: string[] = [];
    for (const m of text.matchAll(IMPORT)) {
      const target = resolve(files, file, m[1]);
      if (target) out.push(target);
    }
    graph.set(file, out);
  }
  return graph;
}

// Every cycle a depth-first walk meets, each as the path that closes it.
function cycles(graph: Map<string, string[]>): string[] {
  const found: string[] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (v: string) => {
    const at = path.indexOf(v);
    if (at >= 0) {
      found.push([...path.slice(at), v].join(' -> '));
      return;
    }
    if (done.has(v)) return;
    path.push(v);
    for (const w of graph.get(v) ?? []) visit(w);
    path.pop();
    done.add(v);
  };
  for (const v of graph.keys()) visit(v);
  return found;
}

describe('module imports', () => {
  it('are read with their type-only and re-export forms', () => {
    const graph = importGraph({
      './data/a.ts': "import { b } from './b';\nimport { x } from 'react';",
      './data/b.ts': "import type {\n  C,\n} from '../ui/c';\nexport const b = 1;",
      './ui/c.tsx': "export { a } from '../data/a';",
      './ui/d.ts': "import '../data/b';",
    });
    expect(graph.get('./data/b.ts')).toEqual(['./ui/c.tsx']);
    expect(graph.get('./ui/d.ts')).toEqual(['./data/b.ts']);
    expect(cycles(graph)).toEqual(['./data/a.ts -> ./data/b.ts -> ./ui/c.tsx -> ./data/a.ts']);
  });

  it('form no cycle in the interface', () => {
    const graph = importGraph(sources);
    expect(graph.has('./shell/Shell.tsx')).toBe(true);
    expect(cycles(graph)).toEqual([]);
  });
});

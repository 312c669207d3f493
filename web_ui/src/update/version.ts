// Desktop versions: three dot-separated decimal numbers without leading
// zeros, each at most 2147483647.

const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;
const MAX_PART = 2147483647;

export function parseVersion(text: string): [number, number, number] {
  const m = VERSION.exec(text);
  if (!m) throw new Error('桌面版本格式无效');
  const parts = [Number(m[1]), Number(m[2]), Number(m[3])] as [number, number, number];
  if (parts.some((p) => p > MAX_PART)) throw new Error('桌面版本格式无效');
  return parts;
}

// <0, 0 or >0 as a is lower than, equal to or higher than b.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

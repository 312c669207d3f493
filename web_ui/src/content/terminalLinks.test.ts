import { expect, test } from 'vitest';
import { webAddresses } from './terminalLinks';

test.each([
  ['see https://example.test/a/b, then more', ['https://example.test/a/b']],
  ['(docs: https://example.test/x)', ['https://example.test/x']],
  ['https://en.example.test/wiki/A_(b) end', ['https://en.example.test/wiki/A_(b)']],
  ['打开 https://example.test/文档。下一句', ['https://example.test/文档']],
  ['two http://a.test/1 and https://b.test/2.', ['http://a.test/1', 'https://b.test/2']],
  ['no link ftp://x.test file:///etc/passwd', []],
])('%s', (text, urls) => {
  expect(webAddresses(text).map((a) => a.url)).toEqual(urls);
  for (const a of webAddresses(text)) expect(text.slice(a.start, a.end)).toBe(a.url);
});

// Preloaded into the gateway peer: event-stream replies get a mutable copy
// of their headers (its streaming path fails with "TypeError: immutable" on
// Node otherwise); the body passes through.
const f = globalThis.fetch;
globalThis.fetch = async function (...a) {
  const r = await f.apply(this, a);
  return (r.headers.get('content-type') || '').includes('text/event-stream')
    ? new Response(r.body, { status: r.status, statusText: r.statusText, headers: new Headers(r.headers) })
    : r;
};

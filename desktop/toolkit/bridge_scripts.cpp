/*
 * Supplies the JavaScript that links a page to the native side and builds the script that carries
 * native pushes into it. The two fixed scripts are raw string literals handed out as copies; they
 * share no variables and meet only in DOM events. A call goes from the page's invoke through the
 * bridge's message handler and comes back as a reply event matched by id. A push enters through
 * window.__tavrinPush and leaves as one channel event per text, which the page acknowledges in
 * batches.
 */
#include "desktop/toolkit/bridge_scripts.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace tavrin::toolkit {
namespace {

// Appends `s` as a JavaScript string literal: a JSON string with every
// non-ASCII character escaped is one. Pushes are JSON texts of ASCII (base64
// data, mostly), which are escaped here a run at a time; anything else goes
// through the JSON library, which also replaces invalid UTF-8.
void append_js_string(std::string& out, std::string_view s) {
  // Without the cast, a byte such as 0xC3 would be negative where char is signed and would pass
  // for ASCII.
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += nlohmann::json(std::string(s))
               .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  // [run, p) is plain text seen but not yet copied. For a"b the quote is met at index 1: "a" is
  // appended, then the escaped quote, and run moves to index 2, leaving "b" for the append after
  // the loop.
  const char* run = s.data();
  const char* const end = s.data() + s.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // DEL is escaped too, as the library does.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      }
    }
    run = p + 1;
  }
  out.append(run, end);
  out += '"';
}

// A second run in the same document returns at once, so ids and pending calls survive it. invoke
// stores its entry before dispatching, because listeners run inside dispatchEvent.
// Acknowledgements add up per channel and go out when one reaches 16, otherwise on a zero timeout.
// A message for an unknown channel is acknowledged too, or its sender would stay held back.
// Closing with 2 promises unsettled counts both at once, and the closed flag keeps them from being
// counted again when they settle.
constexpr std::string_view kPage = R"JS((() => {
  if (window.__TAVRIN__) return;
  const doc = document;
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  const parse = (text) => { try { return JSON.parse(text); } catch (_) { return null; } };
  doc.addEventListener('tavrin:reply', (ev) => {
    const m = typeof ev.detail === 'string' ? parse(ev.detail) : null;
    if (!m) return;
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  // Messages taken in, by channel id, not yet acknowledged to the native
  // side (which holds a channel's sender back while too many are not).
  const acks = new Map();
  let ackTimer = 0;
  const flushAcks = () => {
    if (ackTimer) clearTimeout(ackTimer);
    ackTimer = 0;
    if (acks.size === 0) return;
    const detail = JSON.stringify(Object.fromEntries(acks));
    acks.clear();
    doc.dispatchEvent(new CustomEvent('tavrin:ack', { detail }));
  };
  const taken = (id, n) => {
    const count = (acks.get(id) || 0) + n;
    acks.set(id, count);
    if (count >= 16) flushAcks();
    else if (!ackTimer) ackTimer = setTimeout(flushAcks, 0);
  };
  doc.addEventListener('tavrin:channel', (ev) => {
    const m = typeof ev.detail === 'string' ? parse(ev.detail) : null;
    if (!m) return;
    const ch = channels.get(m.channel);
    let answer;
    try {
      if (ch && typeof ch.onmessage === 'function') answer = ch.onmessage(m.message);
    } finally {
      // A handler that answers a promise has taken the message in once it
      // settles.
      if (ch && answer && typeof answer.then === 'function') {
        ch.unsettled++;
        const settled = () => {
          if (ch.closed) return;
          ch.unsettled--;
          taken(m.channel, 1);
        };
        answer.then(settled, settled);
      } else {
        taken(m.channel, 1);
      }
    }
  });
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      this.unsettled = 0;
      this.closed = false;
      channels.set(this.id, this);
    }
    close() {
      if (this.closed) return;
      this.closed = true;
      channels.delete(this.id);
      // Told before the last acknowledgements, so that a waiting sender
      // learns nobody listens rather than sending on.
      doc.dispatchEvent(new CustomEvent('tavrin:close', { detail: JSON.stringify(this.id) }));
      if (this.unsettled > 0) taken(this.id, this.unsettled);
      this.unsettled = 0;
    }
    toJSON() { return { __tavrinChannel: this.id }; }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let detail;
      try {
        detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String((e && e.message) || e));
        return;
      }
      pending.set(id, { resolve, reject });
      doc.dispatchEvent(new CustomEvent('tavrin:invoke', { detail }));
    });
  }
  Object.defineProperty(window, '__TAVRIN__', {
    value: Object.freeze({ invoke, Channel }), writable: false, configurable: false,
  });
})();)JS";

// Calls made before the hello is answered wait in order, then are all sent, or all failed with the
// refusal text. Acknowledgements before that point are dropped: __tavrinPush delivers nothing
// until the nonce is set, so no push has been taken in yet.
constexpr std::string_view kBridge = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.tavrin;
  if (!handler || window.top !== window) return;
  const emit = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  let nonce = null;
  let refused = null;
  const waiting = [];
  const fail = (id, text) => emit('tavrin:reply', JSON.stringify({ id, ok: false, error: text }));
  const send = (id, call) => {
    if (refused !== null) { fail(id, refused); return; }
    handler.postMessage(JSON.stringify({ nonce, call })).then(
      (reply) => emit('tavrin:reply', reply),
      (err) => fail(id, String((err && err.message) || err)));
  };
  handler.postMessage(JSON.stringify({ hello: true })).then(
    (n) => { nonce = n; },
    (err) => { refused = String((err && err.message) || err); }
  ).then(() => { for (const [id, call] of waiting.splice(0)) send(id, call); });
  document.addEventListener('tavrin:invoke', (ev) => {
    if (typeof ev.detail !== 'string') return;
    let id = null;
    try { id = JSON.parse(ev.detail).id; } catch (_) { return; }
    if (nonce === null && refused === null) waiting.push([id, ev.detail]); else send(id, ev.detail);
  });
  document.addEventListener('tavrin:ack', (ev) => {
    if (typeof ev.detail !== 'string' || nonce === null) return;
    let ack = null;
    try { ack = JSON.parse(ev.detail); } catch (_) { return; }
    handler.postMessage(JSON.stringify({ nonce, ack })).catch(() => {});
  });
  document.addEventListener('tavrin:close', (ev) => {
    if (typeof ev.detail !== 'string' || nonce === null) return;
    const id = Number(ev.detail);
    if (!Number.isSafeInteger(id) || id < 1) return;
    handler.postMessage(JSON.stringify({ nonce, close: id })).catch(() => {});
  });
  window.__tavrinPush = (n, texts) => {
    if (nonce === null || n !== nonce) return;
    for (const text of texts) emit('tavrin:channel', text);
  };
})();)JS";

}  // namespace

std::string page_script() { return std::string(kPage); }

std::string bridge_script() { return std::string(kBridge); }

// Nonce n1 with the pushes [1] and [2] gives window.__tavrinPush("n1", ["[1]","[2]"]); with each
// push still a quoted string, since the bridge passes it on as event detail and the page parses it
// there. No pushes give an empty array.
std::string push_script(std::string_view nonce, const std::vector<std::string>& pushes) {
  // Only an estimate to save reallocations: 64 for the call text and nonce, 8 per push for quotes,
  // comma and a few escapes. Text with more escapes just makes the string grow.
  std::size_t size = 64;
  for (const auto& p : pushes) size += p.size() + 8;
  std::string script;
  script.reserve(size);
  script += "window.__tavrinPush(";
  append_js_string(script, nonce);
  script += ", [";
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (i > 0) script += ',';
    append_js_string(script, pushes[i]);
  }
  script += "]);";
  return script;
}

}  // namespace tavrin::toolkit

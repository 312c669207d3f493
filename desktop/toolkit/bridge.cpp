// The command bridge of the webview: the injected scripts, the native
// message handler that checks each call's page and nonce, the replies, and
// the channel pushes with their acknowledgements.
#include <charconv>

#include "desktop/desktop_shell/arg_reader.h"
#include "desktop/toolkit/bridge_scripts.h"
#include "desktop/toolkit/webview_impl.h"
#include "internal/base/random.h"

namespace tavrin::toolkit {
namespace {

// The reply text for call `id`; a value-less success answers null.
std::string reply_json(std::uint64_t id, const CallResult& out) {
  // The value is already JSON text and is spliced in as it stands: id 7 with value [1] gives
  // {"id":7,"ok":true,"value":[1]}.
  if (out)
    return "{\"id\":" + std::to_string(id) +
           ",\"ok\":true,\"value\":" + (out->empty() ? "null" : *out) + "}";
  // An error message may hold bytes that are not valid UTF-8; the replace handler keeps dump from
  // throwing on them.
  nlohmann::json j = {{"id", id}, {"ok", false}, {"error", out.error().message()}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reply values are made in the context the message came from; a context
// of our own would start a second JavaScript VM in this process.
void reply(JSCContext* js, WebKitScriptMessageReply* r, const std::string& text) {
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(r, v);
  g_object_unref(v);
}

}  // namespace

// The page script runs in the page's own world, the bridge script in a separate one whose
// variables the page cannot see. Both are injected at document start, ahead of the page's scripts,
// and only in the top frame.
void Webview::Impl::install_scripts() {
  std::string page = page_script();
  std::string bridge = bridge_script();
  WebKitUserScript* a =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* b =
      webkit_user_script_new_for_world(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       std::string(kBridgeWorld).c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, a);
  webkit_user_content_manager_add_script(content, b);
  // The content manager holds its own references, so ours are dropped here.
  webkit_user_script_unref(a);
  webkit_user_script_unref(b);
}

// TRUE tells WebKit that the message is taken and will be answered through `r`, possibly after
// this handler has returned.
gboolean Webview::Impl::on_message(WebKitUserContentManager*, JSCValue* msg,
                                   WebKitScriptMessageReply* r, gpointer data) {
  static_cast<Impl*>(data)->handle_message(msg, r);
  return TRUE;
}

void Webview::Impl::handle_message(JSCValue* msg, WebKitScriptMessageReply* r) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!jsc_value_is_string(msg) || !uri || !is_own_uri(uri)) {
    webkit_script_message_reply_return_error_message(r, "call refused");
    return;
  }
  char* raw = jsc_value_to_string(msg);
  // Parsing without exceptions yields a discarded value for bad text, which the is_object checks
  // below turn away.
  nlohmann::json envelope = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  // Handled ahead of the nonce check, since a new document has no nonce until this reply gives it
  // one.
  if (envelope.is_object() && envelope["hello"] == true) {
    // A new top document: it alone holds the bridge from now on.
    auto hex = base::random_hex(16);
    if (!hex) {
      // Without random bytes the previous nonce is dropped too, so calls are refused until a later
      // hello succeeds.
      nonce.clear();
      webkit_script_message_reply_return_error_message(r, "call refused");
      return;
    }
    nonce = *hex;
    // The load number must rise before the reset. Senders woken by the reset then see that their
    // page is gone, and none can add old entries to the cleared tables.
    page_load.fetch_add(1);
    reset_delivery();
    reply(jsc_value_get_context(msg), r, nonce);
    return;
  }
  // The check for an empty nonce comes first because an envelope with an empty one would otherwise
  // match before any hello.
  if (nonce.empty() || !envelope.is_object() || !envelope["nonce"].is_string() ||
      envelope["nonce"] != nonce) {
    webkit_script_message_reply_return_error_message(r, "call refused");
    return;
  }
  if (envelope.contains("ack")) {
    take_acks(envelope["ack"]);
    reply(jsc_value_get_context(msg), r, "null");
    return;
  }
  if (envelope.contains("close")) {
    if (envelope["close"].is_number_unsigned()) close_channel(envelope["close"].get<std::uint64_t>());
    reply(jsc_value_get_context(msg), r, "null");
    return;
  }
  if (!envelope["call"].is_string()) {
    webkit_script_message_reply_return_error_message(r, "call refused");
    return;
  }
  const std::string call_text = envelope["call"].get<std::string>();
  nlohmann::json call = nlohmann::json::parse(call_text, nullptr, false);
  if (!call.is_object() || !call["id"].is_number_unsigned() || !call["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(r, "malformed call");
    return;
  }
  std::uint64_t id = call["id"].get<std::uint64_t>();
  std::string name = call["cmd"].get<std::string>();
  // Built-in commands run right here and are answered before the handler returns; the others go to
  // the runner.
  if (name.starts_with(kBuiltinPrefix)) {
    nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json();
    reply(jsc_value_get_context(msg), r,
          reply_json(id, run_builtin(std::string_view(name).substr(kBuiltinPrefix.size()), args)));
    return;
  }
  // The arguments go on as they were sent: a record's strict reader must
  // see a key given twice, which the parsed call no longer shows.
  std::string args;
  if (call.contains("args")) {
    auto sent = desktop_shell::json_member_text(call_text, "args");
    args = sent ? std::string(*sent) : call["args"].dump();
  }
  auto mode = commands.mode_of(name);
  // An unknown command gets an ordinary failed reply carrying its id, unlike the malformed calls
  // above, which have no usable id.
  if (!mode) {
    reply(jsc_value_get_context(msg), r,
          reply_json(id, base::error("Command " + name + " not found")));
    return;
  }
  // Taken now, so that the command belongs to the page that called it even if another has loaded
  // by the time it runs.
  std::uint64_t load = page_load.load();
  // The handler returns before the result exists, so the reply and its context are each held by an
  // extra reference, released after the answer. The job also keeps a bare `this`, so this object
  // must outlive it.
  webkit_script_message_reply_ref(r);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
  runner->submit(
      *mode, [this, name, args = std::move(args), load] { return commands.run(name, args, load); },
      [js, r, id](CallResult out) {
        reply(js, r, reply_json(id, out));
        webkit_script_message_reply_unref(r);
        g_object_unref(js);
      });
}

// Queues one message for the page; false means that its page or channel is gone. With may_wait the
// caller is held back until the page has acknowledged enough of what the channel already sent.
bool Webview::Impl::enqueue(const desktop_shell::ChannelRef& ch, std::string json_text,
                           bool may_wait) {
  const std::size_t size = json_text.size();
  bool post = false;
  {
    std::unique_lock lock(out_mu);
    auto gone = [&] {
      return delivery_closed || ch.page_load != page_load.load() || closed_channels.contains(ch.id);
    };
    if (may_wait) {
      out_cv.wait(lock, [&] {
        if (gone()) return true;
        // A message passes when nothing is outstanding, even if it alone exceeds the window;
        // otherwise it would wait forever.
        auto held = unacked_bytes.find(ch.id);
        return held == unacked_bytes.end() || held->second == 0 ||
               held->second + size <= kChannelWindow;
      });
    }
    // Checked again because the wait also ends when the channel goes away, and because callers
    // that do not wait have not been checked yet.
    if (gone()) return false;
    // Counted when queued, not when delivered, so messages still in the outbox use up the window
    // as well.
    unacked[ch.id].push_back(size);
    unacked_bytes[ch.id] += size;
    outbox.push_back({ch, std::move(json_text)});
    // Only the first message after a flush posts another; those that follow join its batch.
    if (!flush_posted) post = flush_posted = true;
  }
  if (post) queue.post([this] { flush_outbox(); });
  return true;
}

void Webview::Impl::flush_outbox() {
  std::vector<Outgoing> batch;
  {
    std::lock_guard lock(out_mu);
    // Swapping under the lock lets senders go on while the scripts run. The flag is cleared in the
    // same step, so a message that misses this batch posts its own flush.
    batch.swap(outbox);
    flush_posted = false;
  }
  if (!view) return;
  const std::uint64_t load = page_load.load();
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  auto deliver = [&] {
    if (texts.empty()) return;
    std::string script = push_script(nonce, texts);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        std::string(kBridgeWorld).c_str(), nullptr, nullptr,
                                        nullptr, nullptr);
    texts.clear();
    bytes = 0;
  };
  for (auto& o : batch) {
    // Messages queued for an earlier page are dropped here, since reset_delivery leaves the outbox
    // alone.
    if (o.channel.page_load != load) continue;
    texts.push_back("{\"channel\":" + std::to_string(o.channel.id) + ",\"message\":" + o.text + "}");
    bytes += texts.back().size();
    // Tested after adding, so a script may exceed the limit by part of its last message, but no
    // message is ever split.
    if (bytes >= kPushScriptBytes) deliver();
  }
  deliver();
}

// Takes counts by channel id: {"3":2} removes the two oldest sizes of channel 3 and frees that
// many bytes of its window.
void Webview::Impl::take_acks(const nlohmann::json& acks) {
  if (!acks.is_object()) return;
  {
    std::lock_guard lock(out_mu);
    for (const auto& [key, count] : acks.items()) {
      if (!count.is_number_unsigned()) continue;
      std::uint64_t id = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      // The whole key has to be a number, so "3x" is skipped rather than read as 3.
      if (ec != std::errc() || p != key.data() + key.size()) continue;
      auto sizes = unacked.find(id);
      if (sizes == unacked.end()) continue;
      // Stops when the queue is empty, so a count that is too high cannot take the byte total
      // below zero.
      for (auto n = count.get<std::uint64_t>(); n > 0 && !sizes->second.empty(); --n) {
        unacked_bytes[id] -= sizes->second.front();
        sizes->second.pop_front();
      }
    }
  }
  // Senders of all channels wait on one condition variable, so every one is woken to test its own
  // channel.
  out_cv.notify_all();
}

void Webview::Impl::close_channel(std::uint64_t id) {
  {
    std::lock_guard lock(out_mu);
    // Remembered until the next page load, so that later sends on this channel fail instead of
    // starting a fresh count.
    closed_channels.insert(id);
    unacked.erase(id);
    unacked_bytes.erase(id);
  }
  out_cv.notify_all();
}

void Webview::Impl::reset_delivery() {
  {
    std::lock_guard lock(out_mu);
    unacked.clear();
    unacked_bytes.clear();
    // The closed ids may be forgotten: senders of the old page are now turned away by its load
    // number.
    closed_channels.clear();
  }
  out_cv.notify_all();
}

// Makes every waiting sender in enqueue return false, whatever its channel, instead of staying
// blocked on acknowledgements that may not come.
void Webview::Impl::close_delivery() {
  {
    std::lock_guard lock(out_mu);
    delivery_closed = true;
  }
  out_cv.notify_all();
}

}  // namespace tavrin::toolkit

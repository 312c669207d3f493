// The command bridge of the webview: the injected scripts, the native
// message handler that checks each call's page and nonce, the replies and
// the channel pushes.
#include "desktop/toolkit/bridge_scripts.h"
#include "desktop/toolkit/webview_impl.h"
#include "internal/base/random.h"

namespace tavrin::toolkit {
namespace {

// The reply text for call `id`; a value-less success answers null.
std::string reply_json(std::uint64_t id, const CallResult& out) {
  if (out)
    return "{\"id\":" + std::to_string(id) +
           ",\"ok\":true,\"value\":" + (out->empty() ? "null" : *out) + "}";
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
  webkit_user_script_unref(a);
  webkit_user_script_unref(b);
}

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
  nlohmann::json envelope = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  if (envelope.is_object() && envelope["hello"] == true) {
    // A new top document: it alone holds the bridge from now on.
    auto hex = base::random_hex(16);
    if (!hex) {
      nonce.clear();
      webkit_script_message_reply_return_error_message(r, "call refused");
      return;
    }
    nonce = *hex;
    page_load.fetch_add(1);
    reply(jsc_value_get_context(msg), r, nonce);
    return;
  }
  if (nonce.empty() || !envelope.is_object() || !envelope["nonce"].is_string() ||
      envelope["nonce"] != nonce || !envelope["call"].is_string()) {
    webkit_script_message_reply_return_error_message(r, "call refused");
    return;
  }
  nlohmann::json call = nlohmann::json::parse(envelope["call"].get<std::string>(), nullptr, false);
  if (!call.is_object() || !call["id"].is_number_unsigned() || !call["cmd"].is_string()) {
    webkit_script_message_reply_return_error_message(r, "malformed call");
    return;
  }
  std::uint64_t id = call["id"].get<std::uint64_t>();
  std::string name = call["cmd"].get<std::string>();
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json();
  if (name.starts_with(kBuiltinPrefix)) {
    reply(jsc_value_get_context(msg), r,
          reply_json(id, run_builtin(std::string_view(name).substr(kBuiltinPrefix.size()), args)));
    return;
  }
  auto mode = commands.mode_of(name);
  if (!mode) {
    reply(jsc_value_get_context(msg), r,
          reply_json(id, base::error("Command " + name + " not found")));
    return;
  }
  std::uint64_t load = page_load.load();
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

void Webview::Impl::push(const desktop_shell::ChannelRef& ch, const std::string& json_text) {
  if (ch.page_load != page_load.load() || !view) return;
  std::string text = "{\"channel\":" + std::to_string(ch.id) + ",\"message\":" + json_text + "}";
  std::string script = push_script(nonce, text);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      std::string(kBridgeWorld).c_str(), nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace tavrin::toolkit

// Navigation policy of the webview: the top frame never leaves our origin
// (about:blank and data: included), subframes load only what the page's
// policy may allow, no page opens a window; and our own scheme, served from
// the compiled-in asset table with the page's security headers.
#include "desktop/toolkit/webview_impl.h"

namespace tavrin::toolkit {

bool is_own_uri(std::string_view uri) { return uri.starts_with(kOwnPrefix) || uri == kOrigin; }

// The policy itself is enforced by the engine; this only keeps odd schemes
// (file:, custom handlers) out of every frame.
bool is_frame_uri(std::string_view uri) {
  return is_own_uri(uri) || uri.starts_with("https://") || uri.starts_with("http://127.0.0.1:") ||
         uri.starts_with("http://127.0.0.1/") || uri == "about:blank" || uri == "about:srcdoc" ||
         uri.starts_with("data:") || uri.starts_with("blob:");
}

void Webview::Impl::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  const asset_table::AssetEntry* entry =
      is_own_uri(uri) ? asset_table::resolve_asset(*self->config.assets,
                                                   webkit_uri_scheme_request_get_path(req))
                      : nullptr;
  base::Result<std::string> body =
      entry ? asset_table::decompress_asset(*entry) : base::error("no such file");
  if (!body) {
    GError* err =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", body.error().message().c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  // Content-Type goes into the header object: setting the headers after
  // set_content_type would wipe it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", entry->mime_type);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              self->config.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean Webview::Impl::on_decide(WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(d);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      if (!uri || !is_frame_uri(uri)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd) &&
          (!uri || !is_own_uri(uri))) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

void Webview::Impl::on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->load_finished = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    // A top-frame document that is not ours (about:blank, data:) has no
    // response to refuse and a navigation action does not tell the top
    // frame from a subframe: send the top frame back to the entry page.
    const char* uri = webkit_web_view_get_uri(v);
    if (!uri || !is_own_uri(uri)) {
      std::string start = std::string(kOwnPrefix) + self->config.page;
      self->bounced = true;
      webkit_web_view_load_uri(v, start.c_str());
    }
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // The end of a refused document's load is not the end of ours.
    if (self->bounced) {
      self->bounced = false;
      return;
    }
    self->load_finished = true;
  }
}

}  // namespace tavrin::toolkit

// The two schemes the web views load from: "app" serves the embedded pages
// with the content security policy, "asset" serves files under the allowed
// roots only (see AssetScope).
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>


#include <fmt/format.h>

#include "core/log.h"
#include "shell/gtk_shell.h"

namespace bm::shell {

namespace {

// Answers the web views' requests for the "app" and "asset" schemes. An app request is looked up
// in the embedded table and sent from memory through finish, which adds the policy header when
// given one. An asset request is opened through the shell's asset scope and streamed from the
// file; its refusals also go through finish. Both handlers get the shell as a plain pointer at
// registration, so it must outlive the web context's use of them.
void finish(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
            const std::string* csp) {
  auto* owned = new std::string(std::move(body));
  // The body lives on the heap and is freed by the GBytes, because WebKit may read the stream
  // after this function has returned.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit keeps the references it needs for the request, so the local ones are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The table is searched by exact path with its leading slash, so the bare root has to be turned
  // into the start page first.
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = shell->pages().find(path);
  const std::string& csp = shell->config().content_security_policy;
  if (!asset) {
    finish(request, 404, "text/plain", fmt::format("not found: {}", path), &csp);
    return;
  }
  // Copies the embedded bytes, as finish takes a body it can own and free.
  finish(request, 200, mime_type_for(path), std::string(asset->bytes), &csp);
}

void asset_scheme_cb(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = shell->assets().open(path ? path : "");
  if (!file) {
    // Only a missing file is a 404; any other refusal, such as a path outside the allowed roots,
    // gives 403. Both are logged and carry the error's text.
    bool missing = file.error().is(ErrorKind::NotFound);
    log::get("brindlemoor.shell")->warn("asset refused path={} error={}", path ? path : "",
                                        file.error().message());
    finish(request, missing ? 404 : 403, "text/plain", file.error().message(), nullptr);
    return;
  }
  // Streamed from the descriptor that was checked: media files can be large.
  GInputStream* stream = g_unix_input_stream_new(file->fd.release(), TRUE);
  // The descriptor now belongs to the stream, which closes it: release() gave it up and TRUE
  // passes the duty on, so it is closed once. The length declared to WebKit is the size found when
  // the file was opened.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The type follows the path of the file that was opened, not the path in the request.
  std::string mime(mime_type_for(file->path.string()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Setting the header list replaces the type set above, so it is listed again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "app://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// Has to run before a window loads a page from the context, which is why on_startup calls it ahead
// of creating windows.
void register_page_schemes(GtkShell& shell) {
  WebKitWebContext* context = shell.web_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, "app", app_scheme_cb, &shell, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", asset_scheme_cb, &shell, nullptr);
}

}  // namespace bm::shell

// The page's own origin (tavro://localhost/) and the picture scheme
// (tavro-asset://localhost/<percent-encoded path>).

#include <libsoup/soup.h>
#include <spdlog/spdlog.h>

#include "desktop/page/embedded_files.hpp"
#include "desktop/os/linux/gtk_shell_parts.hpp"
#include "desktop/page/page_assets.hpp"
#include "desktop/page/picture_scope.hpp"

namespace tavro::os {
namespace {

// Ends the request with the same error code for every cause; only the text differs. WebKit keeps
// its own copy of the error, so this one is freed here.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// An address that cannot be parsed counts as foreign, and g_strcmp0 copes with one that has no
// host.
bool from_localhost(WebKitURISchemeRequest* request) {
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  return uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
}

// The path exactly as requested, still percent-encoded.
std::string encoded_path(WebKitURISchemeRequest* request) {
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  return uri ? g_uri_get_path(uri) : "";
}

// Answers from the files built into the program, so nothing is read from disk and the exact length
// is known up front.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  if (!from_localhost(request)) return fail_request(request, "unknown host");
  auto asset = find_page_asset(page_files, encoded_path(request));
  if (!asset) return fail_request(request, asset.error().text());
  // The bytes are built into the program and live as long as it does.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  // The response takes ownership of the headers, which is why they are not released below, unlike
  // the response and the stream.
  if (asset->security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_picture(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  if (!from_localhost(request)) return fail_request(request, "unknown host");
  // resolve_picture gets the path still encoded and decides against the configured folders; only
  // the file it returns is opened.
  auto file = resolve_picture(shell.host.picture_folders, encoded_path(request));
  if (!file) {
    spdlog::debug("picture refused: {}", file.error().text());
    return fail_request(request, file.error().text());
  }
  spdlog::debug("picture served: {}", file->string());
  g_autoptr(GFile) handle = g_file_new_for_path(file->c_str());
  GError* error = nullptr;
  // Opening can still fail after the path was accepted, for example when the file cannot be read.
  // The message is copied before its error is freed.
  GFileInputStream* stream = g_file_read(handle, nullptr, &error);
  if (!stream) {
    std::string text = error->message;
    g_error_free(error);
    return fail_request(request, text);
  }
  // A length of -1 means unknown, so WebKit reads until the stream ends.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), -1);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// serve_page needs no state and gets none. serve_picture keeps a raw pointer to the shell and
// reads its folders on each request, so the shell must outlive the context's use of the scheme.
void register_schemes(WebKitWebContext* context, WindowShell& shell) {
  webkit_web_context_register_uri_scheme(context, "tavro", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "tavro-asset", serve_picture, &shell, nullptr);
}

}  // namespace tavro::os

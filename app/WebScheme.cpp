/*
 * Serves the page's files to WebKit. install ties the scheme to a folder, answer receives each
 * request, and serve turns the address path into the bytes and type of a file or into NotFound.
 * The path is checked against the folder twice, first as text and then with its links resolved,
 * and only the resolved path is read.
 */
#include "app/WebScheme.h"

#include <fstream>
#include <iterator>
#include <optional>

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace WebScheme {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so both paths must be normalized. With root /srv/web, the file
// /srv/web/a.js gives "a.js" and passes; /srv/web2/x gives "../web2/x" and fails, though it begins
// with the same letters. The root itself gives "." and fails too.
bool inside(const fs::path& root, const fs::path& file) {
    const fs::path relative = file.lexically_relative(root);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The address path without its leading slash, percent-decoded once; nullopt
// when the escapes are malformed or hide a NUL.
std::optional<std::string> relativePath(std::string_view uriPath) {
    if (uriPath.empty() || uriPath == "/") return "index.html";
    std::string encoded(uriPath.substr(1));
    // One decoding only: "%252e" becomes the literal name "%2e", not a dot.
    g_autofree char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (!decoded) return std::nullopt;
    return std::string(decoded);
}

// An empty file gives an empty vector, not nullopt, and so is served like any other.
std::optional<std::vector<char>> readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Text travels with its encoding named, so Russian text in a script or style
// sheet never depends on the engine's guess.
std::string contentTypeHeader(const std::string& mimeType) {
    g_autofree char* type = g_content_type_from_mime_type(mimeType.c_str());
    // The test follows the type's parents, so text/css gets the charset while image/png stays as
    // it is.
    if (type && g_content_type_is_a(type, "text/plain")) return mimeType + "; charset=utf-8";
    return mimeType;
}

void finishWithFile(WebKitURISchemeRequest* request, File file) {
    const auto size = static_cast<gint64>(file.bytes.size());
    // Copies the bytes, because WebKit may read the stream after file is gone.
    g_autoptr(GBytes) bytes = g_bytes_new(file.bytes.data(), file.bytes.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.mimeType.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", contentTypeHeader(file.mimeType).c_str());
    // The response takes over the headers, so they are not unreferenced here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void answer(WebKitURISchemeRequest* request, gpointer rootText) {
    auto result = serve(fs::path(static_cast<const char*>(rootText)), webkit_uri_scheme_request_get_path(request));
    if (auto* file = std::get_if<File>(&result)) {
        finishWithFile(request, std::move(*file));
        return;
    }
    // Each reason for NotFound gives the same error, and the request is finished on this path too,
    // or the page would go on waiting.
    g_autoptr(GError) error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                                  webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, error);
}

}  // namespace

std::string mimeType(const fs::path& name) {
    // By name alone: what the file holds must not make it a script or a page.
    g_autofree char* type = g_content_type_guess(name.filename().c_str(), nullptr, 0, nullptr);
    if (!type || g_content_type_is_unknown(type)) return "application/octet-stream";
    g_autofree char* mime = g_content_type_get_mime_type(type);
    return mime ? mime : "application/octet-stream";
}

std::variant<File, NotFound> serve(const fs::path& root, std::string_view uriPath) {
    std::error_code error;
    // The base must have its links resolved like the file below: were the root a link, a resolved
    // file would never appear to lie inside it.
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) return NotFound{};
    const auto relative = relativePath(uriPath);
    // "/%2Fetc" decodes to "/etc", and joining an absolute path would replace the base altogether.
    if (!relative || fs::path(*relative).is_absolute()) return NotFound{};
    const fs::path file = (base / *relative).lexically_normal();
    if (!inside(base, file)) return NotFound{};
    // A link inside the folder must not lead out of it either.
    const fs::path real = fs::canonical(file, error);
    if (error || !inside(base, real) || !fs::is_regular_file(real, error)) return NotFound{};
    auto bytes = readWhole(real);
    if (!bytes) return NotFound{};
    // The type follows the resolved name: a link a.txt that points to b.js is sent with the type
    // of b.js.
    return File{std::move(*bytes), mimeType(real)};
}

void install(WebKitWebContext* context, const fs::path& root) {
    char* rootText = g_strdup(root.c_str());
    // answer uses this copy long after install returns, so the context owns it and frees it at its
    // own end; the registration below therefore gets no destroy function. Install once per
    // context, as setting the key again frees the string that the first registration uses.
    g_object_set_data_full(G_OBJECT(context), "quorvel-web-root", rootText, g_free);
    webkit_web_context_register_uri_scheme(context, "zint", answer, rootText, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zint");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zint");
}

}  // namespace WebScheme

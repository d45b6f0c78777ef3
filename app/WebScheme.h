#pragma once
// The "zint" scheme: the page's files, served from one folder and never from
// outside it.
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <webkit/webkit.h>

namespace WebScheme {

struct File {
    std::vector<char> bytes;
    std::string mimeType;
};
struct NotFound {};

// The file that `uriPath` (as it stands in the address, percent-encoded or
// not) names below `root`: "/" means "index.html". Paths that leave the root,
// folders, and missing or unreadable files are NotFound.
std::variant<File, NotFound> serve(const std::filesystem::path& root, std::string_view uriPath);

// The MIME type registered for the file name's extension, or
// "application/octet-stream".
std::string mimeType(const std::filesystem::path& name);

// Answers the scheme's requests from `root` in every web view of `context`.
void install(WebKitWebContext* context, const std::filesystem::path& root);

}  // namespace WebScheme

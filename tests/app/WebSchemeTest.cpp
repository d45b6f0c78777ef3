/*
 * Runs WebScheme::serve on the fixture's web folder and on a temporary one, checking which request
 * paths yield a file and which are refused. A result holds either a File or NotFound; served()
 * turns it into a pointer, null meaning refused, and the tests then compare bytes or MIME type.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/WebScheme.h"

namespace fs = std::filesystem;

namespace {

const fs::path web = fs::path(QUORVEL_APP_FIXTURE) / "web";

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pointer reaches into the variant passed in, so keep the result in a variable if its bytes
// are read later; a temporary lasts only for a null check in the same expression.
const WebScheme::File* served(const std::variant<WebScheme::File, WebScheme::NotFound>& result) {
    return std::get_if<WebScheme::File>(&result);
}

}  // namespace

TEST(WebScheme, RootAndIndexServeTheSamePage) {
    for (const char* path : {"/", "", "/index.html"}) {
        const auto result = WebScheme::serve(web, path);
        const auto* file = served(result);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), contents(web / "index.html")) << path;
        EXPECT_EQ(file->mimeType, "text/html") << path;
    }
}

TEST(WebScheme, ServesNestedAndEncodedNames) {
    const auto nested = WebScheme::serve(web, "/sub/blob.qzx");
    ASSERT_NE(served(nested), nullptr);
    EXPECT_EQ(served(nested)->bytes.size(), 6u);
    // The escapes are UTF-8 bytes: %D0%B8 is the single letter и and %20 a space.
    const auto spaced =
        WebScheme::serve(web, "/%D0%B8%D0%BC%D1%8F%20%D1%81%20%D0%BF%D1%80%D0%BE%D0%B1%D0%B5%D0%BB%D0%BE%D0%BC.txt");
    ASSERT_NE(served(spaced), nullptr);
    EXPECT_EQ(std::string(served(spaced)->bytes.begin(), served(spaced)->bytes.end()), "x\n");
}

TEST(WebScheme, NothingOutsideTheFolderNorFoldersNorMissingFiles) {
    // Without this file the refusals below could pass merely because nothing is there.
    ASSERT_TRUE(fs::exists(web / ".." / "secret.txt"));
    // /%2Fetc%2Fpasswd decodes to //etc/passwd, and std::filesystem drops the left side when an
    // absolute path is joined to it. A decoded %00 would end a C string right after index.html.
    for (const char* path : {
             "/../secret.txt",
             "/..%2fsecret.txt",
             "/..%2Fsecret.txt",
             "/%2e%2e/secret.txt",
             "/%2E%2E%2Fsecret.txt",
             "/sub/../../secret.txt",
             "/sub/%2e%2e/%2e%2e/secret.txt",
             "//etc/passwd",
             "/%2Fetc%2Fpasswd",
             "/sub",
             "/sub/",
             "/.",
             "/nothing.html",
             "/index.html%00.css",
             "/%zz",
         }) {
        EXPECT_EQ(served(WebScheme::serve(web, path)), nullptr) << path;
    }
}

TEST(WebScheme, LinksInsideTheFolderMayNotLeadOut) {
    const fs::path root = fs::path(testing::TempDir()) / ("scheme-" + std::to_string(::getpid()));
    // create_symlink throws if the link already exists, so remains of an earlier run with the same
    // process id go first.
    fs::remove_all(root);
    fs::create_directories(root / "web");
    std::ofstream(root / "outside.txt") << "private";
    std::ofstream(root / "web" / "inside.txt") << "public";
    fs::create_symlink(root / "outside.txt", root / "web" / "escape.txt");
    fs::create_symlink(root / "web" / "inside.txt", root / "web" / "alias.txt");

    // The path itself stays inside the folder; only following the link shows that its target does
    // not.
    EXPECT_EQ(served(WebScheme::serve(root / "web", "/escape.txt")), nullptr);
    const auto alias = WebScheme::serve(root / "web", "/alias.txt");
    ASSERT_NE(served(alias), nullptr);
    EXPECT_EQ(std::string(served(alias)->bytes.begin(), served(alias)->bytes.end()), "public");
    fs::remove_all(root);
}

TEST(WebScheme, TypesFollowTheExtension) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html"},
        {"style.css", "text/css"},
        {"app.js", "application/javascript"},
        {"data.json", "application/json"},
        {"icon.svg", "image/svg+xml"},
        {"photo.png", "image/png"},
        {"blob.qzx", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    // An unknown extension and a missing one share the same fallback type.
    for (const auto& item : cases) EXPECT_EQ(WebScheme::mimeType(item.name), item.type) << item.name;
    const auto script = WebScheme::serve(web, "/probe.js");
    ASSERT_NE(served(script), nullptr);
    EXPECT_EQ(served(script)->mimeType, "application/javascript");
}

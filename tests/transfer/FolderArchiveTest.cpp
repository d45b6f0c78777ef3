// The folder archive made while it is sent: what zip tools unpack from it,
// that it is the same every time and from every offset, and that a change in
// the folder fails the send instead of corrupting the archive.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/Sandbox.h"
#include "transfer/FolderArchive.h"

namespace {

namespace fs = std::filesystem;
using Transfer::FolderArchive;

void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything from `offset` to the end, in reads of odd sizes.
std::string readFrom(FolderArchive& archive, std::int64_t offset, std::size_t piece = 7777) {
    std::string out;
    Bytes buffer(piece);
    for (;;) {
        std::size_t got = archive.readAt(offset, buffer);
        if (got == 0) return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), got);
        offset += static_cast<std::int64_t>(got);
    }
}

// A tree with what folders hold: nested and empty folders, a link, names in
// Cyrillic, an empty file and one larger than a read.
fs::path makeTree(const fs::path& root) {
    fs::path top = root / "Отпуск";
    std::string big;
    for (int i = 0; i < 40000; ++i) big += static_cast<char>(std::rand());
    write(top / "a.txt", "hello");
    write(top / "фото" / "b.bin", big);
    write(top / "фото" / "пусто.txt", "");
    fs::create_directories(top / "empty");
    fs::create_symlink("a.txt", top / "link");
    return top;
}

// path -> content ("/" for folders, "-> target" for links), as unpacked.
std::map<std::string, std::string> tree(const fs::path& top) {
    std::map<std::string, std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(top)) {
        std::string name = item.path().lexically_relative(top.parent_path()).string();
        if (item.is_symlink()) {
            found[name] = "-> " + fs::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            found[name] = "/";
        } else {
            found[name] = readFile(item.path());
        }
    }
    return found;
}

TEST(FolderArchive, UnzipAndLibarchiveUnpackTheSameTree) {
    Sandbox folder;
    fs::path top = makeTree(folder.path / "source");
    auto archive = FolderArchive::plan(top);
    std::string bytes = readFrom(*archive, 0);
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), archive->size());
    write(folder.path / "Отпуск.zip", bytes);

    fs::create_directories(folder.path / "unzip");
    std::string command =
        "unzip -q '" + (folder.path / "Отпуск.zip").string() + "' -d '" + (folder.path / "unzip").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(tree(folder.path / "unzip" / "Отпуск"), tree(top));

    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::map<std::string, std::string> listed;
    struct archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    ASSERT_EQ(archive_read_open_filename(reader, (folder.path / "Отпуск.zip").c_str(), 65536), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        std::string content(static_cast<size_t>(archive_entry_size(entry)), '\0');
        if (!content.empty()) {
            ASSERT_EQ(archive_read_data(reader, content.data(), content.size()), la_ssize_t(content.size()));
        }
        if (archive_entry_filetype(entry) == AE_IFLNK) content = std::string("-> ") + archive_entry_symlink(entry);
        std::string name = archive_entry_pathname_utf8(entry);
        if (name.back() == '/') {
            name.pop_back();
            content = "/";
        }
        listed[name] = content;
    }
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
    archive_read_free(reader);
    std::map<std::string, std::string> expected = tree(top);
    expected["Отпуск"] = "/";
    EXPECT_TRUE(listed == expected);  // contents too long to print
}

// Planned twice, the archive is the same byte for byte; and from any offset,
// inside a header, inside a file's data or inside the central directory, a
// fresh plan (which has not read the files before it) continues with the
// very bytes the first one sent.
TEST(FolderArchive, SameBytesEveryTimeAndFromEveryOffset) {
    Sandbox folder;
    fs::path top = makeTree(folder.path);
    auto first = FolderArchive::plan(top);
    std::string whole = readFrom(*first, 0, 1 << 20);
    EXPECT_EQ(readFrom(*FolderArchive::plan(top), 0, 333), whole);

    std::int64_t central =
        static_cast<std::int64_t>(whole.rfind(std::string("PK\x01\x02", 4), whole.find(std::string("PK\x05\x06", 4))));
    std::int64_t inData = static_cast<std::int64_t>(whole.find("hello")) + 2;
    std::int64_t inBigFile = static_cast<std::int64_t>(whole.find("b.bin")) + 9 + 5 + 1000;
    for (std::int64_t offset : {std::int64_t{10}, inData, inBigFile, central - 5, central + 20, first->size() - 3}) {
        auto resumed = FolderArchive::plan(top);
        EXPECT_EQ(readFrom(*resumed, offset), whole.substr(static_cast<size_t>(offset))) << "from " << offset;
    }
}

TEST(FolderArchive, AFileChangedAfterThePlanFailsClearly) {
    Sandbox folder;
    fs::path top = makeTree(folder.path);
    auto archive = FolderArchive::plan(top);
    Bytes start(64);
    archive->readAt(0, start);
    write(top / "фото" / "b.bin", "now something else");
    try {
        readFrom(*archive, 64);
        FAIL() << "the changed file went out";
    } catch (const ZintError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Файл «фото/b.bin» в папке «Отпуск» изменился после начала отправки. Отправьте папку заново");
    }
    // Removed, it fails alike.
    auto again = FolderArchive::plan(top);
    fs::remove(top / "a.txt");
    EXPECT_THROW(readFrom(*again, 0), ZintError);
}

// Many small files are looked at and read ahead on helper threads: the
// archive still unpacks to the folder, continues from inside one of them
// with the same bytes, and a file changed before its turn still fails the send.
TEST(FolderArchive, ManySmallFilesReadAheadGiveTheSameArchive) {
    Sandbox folder;
    fs::path top = folder.path / "Мелочь";
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        // An empty file and one too large to be read ahead among them.
        std::size_t size = i == 7 ? 0 : i == 31 ? 100000 : static_cast<std::size_t>(100 + i * 17);
        std::string content(size, '\0');
        for (auto& c : content) c = static_cast<char>(std::rand());
        write(top / (i % 9 == 0 ? "sub" : ".") / name, content);
    }
    auto archive = FolderArchive::plan(top);
    std::string whole = readFrom(*archive, 0, 1 << 20);
    ASSERT_EQ(static_cast<std::int64_t>(whole.size()), archive->size());
    write(folder.path / "Мелочь.zip", whole);
    fs::create_directories(folder.path / "unzip");
    std::string command =
        "unzip -q '" + (folder.path / "Мелочь.zip").string() + "' -d '" + (folder.path / "unzip").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(tree(folder.path / "unzip" / "Мелочь"), tree(top));
    EXPECT_EQ(readFrom(*FolderArchive::plan(top), 0, 4000), whole);

    // A pause lets the helpers go; reading on starts them again.
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
    const auto alone = threads();
    auto paused = FolderArchive::plan(top);
    Bytes start(5000);
    ASSERT_EQ(paused->readAt(0, start), start.size());
    EXPECT_GT(threads(), alone);
    paused->pause();
    EXPECT_EQ(threads(), alone);
    EXPECT_EQ(readFrom(*paused, 5000), whole.substr(5000));

    std::int64_t inSmallFile = static_cast<std::int64_t>(whole.find("f244.txt")) + 8 + 9 + 50;
    EXPECT_EQ(readFrom(*FolderArchive::plan(top), inSmallFile), whole.substr(static_cast<size_t>(inSmallFile)));

    auto changed = FolderArchive::plan(top);
    write(top / "f250.txt", "changed");
    try {
        readFrom(*changed, 0);
        FAIL() << "the changed file went out";
    } catch (const ZintError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Файл «f250.txt» в папке «Мелочь» изменился после начала отправки. Отправьте папку заново");
    }
}

// A file past 4 GiB (sparse, so it costs no disk) gets zip64 records that
// unzip and libarchive read: its size, and the entry after it.
TEST(FolderArchive, SizesPastFourGiBUseZip64) {
    Sandbox folder;
    fs::path top = folder.path / "Большая";
    const std::int64_t huge = (std::int64_t{1} << 32) + 4096;
    write(top / "a-huge.bin", "");
    fs::resize_file(top / "a-huge.bin", static_cast<std::uintmax_t>(huge));
    write(top / "b-after.txt", "after");
    auto archive = FolderArchive::plan(top);
    fs::path zip = folder.path / "Большая.zip";
    {
        // Written sparse: the zeros of the huge file stay holes.
        std::ofstream out(zip, std::ios::binary);
        Bytes buffer(1 << 20);
        std::int64_t offset = 0;
        for (std::size_t got; (got = archive->readAt(offset, buffer)) > 0; offset += static_cast<std::int64_t>(got)) {
            bool zeros = std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got),
                                     [](uint8_t b) { return b == 0; });
            if (zeros) {
                out.seekp(static_cast<std::streamoff>(got), std::ios::cur);
            } else {
                out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
            }
        }
        ASSERT_EQ(offset, archive->size());
    }
    std::string listing = (folder.path / "listing.txt").string();
    ASSERT_EQ(std::system(("unzip -l '" + zip.string() + "' > '" + listing + "'").c_str()), 0);
    EXPECT_NE(readFile(listing).find(std::to_string(huge) + " "), std::string::npos) << readFile(listing);
    ASSERT_EQ(std::system(("unzip -p '" + zip.string() + "' 'Большая/b-after.txt' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(readFile(listing), "after");
}

}  // namespace

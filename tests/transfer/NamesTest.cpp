/*
 * Checks the exact results of safeName and partName, and what CancelFlag does to a stream before
 * and after the cancel. The name tests feed in raw text and compare the bytes that come out, so
 * the 200-byte limit and the layout of a part name are fixed here as numbers. The cancel tests
 * join two ends of an in-memory stream, close one through the flag and watch the effect on a read.
 */
#include <gtest/gtest.h>

#include "Support.h"

namespace {

struct NameCase {
    std::string given;
    std::string expected;
};

TEST(SafeName, HostileAndOddNamesComeOutAsOneHarmlessComponent) {
    // Slash, backslash, colon and NUL separate components and the last one wins, so "dir/" leaves
    // nothing and falls back to "файл". Other control characters are just removed. The NUL case
    // passes its length, 9, because a plain literal would end at the NUL; what follows the NUL is
    // ".txt", which then loses its leading dot.
    const std::vector<NameCase> cases = {
        {"../../etc/passwd", "passwd"},
        {"C:\\dir\\a.txt", "a.txt"},
        {"...", "файл"},
        {"   ", "файл"},
        {"", "файл"},
        {".hidden", "hidden"},
        {"a:b", "b"},
        {std::string("evil\0.txt", 9), "txt"},
        {"dir/", "файл"},
        {" .. ", "файл"},
        {"  отчёт за май.pdf \n", "отчёт за май.pdf"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"file.", "file"},
        {"a\nb\a.txt\x7f", "ab.txt"},
        {"\x1b]0;title\x07.txt", "]0;title.txt"},
        {"\u00A0report.pdf\u00A0", "report.pdf"},
        {"\u3000x.txt", "x.txt"},
        {"\u2028a\u2029", "a"},
        {"\u00A0.\u00A0.hidden", "hidden"},
        {"bad\xff.txt", "bad\uFFFD.txt"},
        // Names that would show as something they are not.
        {"rtl\u202Etxt.exe", "rtltxt.exe"},
        {"\u202Aa\u202B\u202Cb\u202D.pdf", "ab.pdf"},
        {"x\u2066y\u2067z\u2068\u2069.txt", "xyz.txt"},
        {"c1\u0080\u0085\u009F.txt", "c1.txt"},
        {"\u200Fkept\u00A0\u00A1.txt", "\u200Fkept\u00A0\u00A1.txt"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(Transfer::safeName(given), expected) << given;
}

TEST(SafeName, LongBaseIsShortenedAndExtensionKept) {
    std::string name = std::string(300, 'x') + ".txt";
    std::string safe = Transfer::safeName(name);
    // The limit of 200 bytes does not count the dot: 197 for the base and 3 for "txt" make 200, so
    // the whole name is 201 bytes long.
    EXPECT_EQ(safe, std::string(197, 'x') + ".txt");
    EXPECT_LT(safe.size() - 1, 201u);
}

TEST(SafeName, LongExtensionIsDroppedAfterShorteningTheBase) {
    std::string name = std::string(100, 'b') + "." + std::string(150, 'e');
    // The base is cut first, to 200 - 150 = 50 bytes, and only then does the extension go.
    // Dropping the extension first would have kept all 100 letters.
    EXPECT_EQ(Transfer::safeName(name), std::string(50, 'b'));
}

TEST(SafeName, CutsWholeCharactersOnly) {
    // Two-byte letters and a four-byte emoji with a skin-tone modifier (one
    // user-perceived character of eight bytes) around the cut.
    for (size_t pad = 0; pad < 8; ++pad) {
        // The padding shifts where the cut falls. With no padding, 19 rounds of ten bytes and one
        // "я" make 192; the emoji would reach 200, past the 197 left beside "txt", so the cut
        // stays at 192.
        std::string base = std::string(pad, 'a');
        while (base.size() < 300) base += "я👍🏽";
        std::string safe = Transfer::safeName(base + ".txt");
        ASSERT_GE(safe.size(), 4u);
        std::string cut = safe.substr(0, safe.size() - 4);
        EXPECT_LT(cut.size() + 3, 201u);
        // The largest piece is eight bytes, so if eight more would still have fitted, a piece was
        // dropped needlessly.
        EXPECT_GT(cut.size() + 3 + 8, 200u) << "shortened more than one character too far";
        EXPECT_EQ(safe.substr(safe.size() - 4), ".txt");
        // Whatever was cut must leave a base that is a prefix made of whole pieces.
        EXPECT_EQ(base.substr(0, cut.size()), cut);
        std::string rest = base.substr(cut.size());
        // A cut between the emoji and its skin tone would leave a rest that starts with the
        // modifier, which matches none of these.
        EXPECT_TRUE(rest.rfind("я", 0) == 0 || rest.rfind("👍🏽", 0) == 0 || rest.rfind("a", 0) == 0) << pad;
    }
}

TEST(PartName, StableAndSensitiveToEveryInput) {
    std::string name = Transfer::partName("0123456789abcdef", "фото.jpg", 1000, 1700000000);
    EXPECT_EQ(name, Transfer::partName("0123456789abcdef", "фото.jpg", 1000, 1700000000));
    // Six characters of ".zint-", 24 hex digits and five of ".part" make 35, which puts the suffix
    // at position 30.
    EXPECT_EQ(name.size(), 35u);
    EXPECT_EQ(name.rfind(".zint-", 0), 0u);
    EXPECT_EQ(name.substr(30), ".part");
    EXPECT_NE(name, Transfer::partName("0123456789abcdef", "фото.jpg", 1001, 1700000000));
    EXPECT_NE(name, Transfer::partName("0123456789abcdef", "фото.jpg", 1000, 1700000001));
    EXPECT_NE(name, Transfer::partName("0123456789abcdee", "фото.jpg", 1000, 1700000000));
    // The key text is "id|name|size|mtime" with plain decimals, negatives included.
    std::string key = "abc|n|5|-7";
    auto sum = Crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    // Only the first 12 bytes of the digest are used, giving the 24 hex digits.
    EXPECT_EQ(Transfer::partName("abc", "n", 5, -7), ".zint-" + Crypto::hex(ByteView(sum.data(), 12)) + ".part");
}

TEST(CancelFlagTest, UseAfterCancelClosesTheStreamAndThrows) {
    auto flag = std::make_shared<CancelFlag>();
    auto [a, b] = memoryStreamPair();
    flag->cancel();
    EXPECT_TRUE(flag->cancelled());
    // A stream handed over after the cancel is closed before the throw, so a connection that was
    // opened too late does not stay open.
    EXPECT_EQ(errorOf([&] { flag->use(a); }), "Отменено");
    EXPECT_THROW(b->read(1), ZintError);  // a's close ended both directions
}

TEST(CancelFlagTest, CancelClosesTheCurrentStreamAndWakesABlockedRead) {
    auto flag = std::make_shared<CancelFlag>();
    auto [a, b] = memoryStreamPair();
    flag->use(a);
    auto blocked = std::async(std::launch::async, [stream = a] { return errorOf([&] { stream->read(1); }); });
    // Gives the other thread time to enter its read, so that the cancel has a blocked read to
    // wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag->cancel();
    EXPECT_EQ(blocked.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(blocked.get().empty());
    flag->cancel();  // a second close is harmless
    EXPECT_TRUE(flag->cancelled());
}

}  // namespace

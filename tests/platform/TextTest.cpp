/*
 * Pins down how text from outside is decoded, cut, normalised and made fit for a terminal. Most
 * tests compare a literal input with the exact bytes expected, with tables where one rule has
 * several edge cases. Broken UTF-8 runs through them all, since each function has its own stated
 * result for it. The code point walk is tested by rebuilding the input from the pieces it hands
 * out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Terminal.h"
#include "platform/Unicode.h"

namespace {

TEST(Unicode, BrokenBytesBecomeReplacementCharactersAndWhiteSpaceIsUnicode) {
    // A cut-off sequence gives one replacement for its whole run: F0 9F 98 begins a four-byte
    // character and becomes a single U+FFFD, not three.
    EXPECT_EQ(Unicode::validUTF8("caf\xE9 \xF0\x9F\x98 ok"), "caf\uFFFD \uFFFD ok");
    EXPECT_EQ(Unicode::validUTF8("привет"), "привет");
    EXPECT_EQ(Unicode::trimmed("\u00A0\u3000 a b\u2028\u2029\n"), "a b");
}

TEST(Unicode, APrefixKeepsWholeCharactersAndNeverPassesBrokenBytes) {
    // The count is in characters as a reader sees them, not in bytes or code points. A letter with
    // a combining accent counts as one, and so does the woman, joiner and laptop sequence of three
    // code points. A count beyond the end returns the whole text. The literal with \xff is split
    // because a following b would be read as part of the hex escape.
    const struct {
        const char* text;
        size_t count;
        const char* prefix;
    } cases[] = {
        {"Ноутбук", 20, "Ноутбук"},
        {"Ноутбук", 3, "Ноу"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"", 0, ""},
        {"e\u0301e\u0301", 1, "e\u0301"},
        {"e\u0301e\u0301", 6, "e\u0301e\u0301"},
        {"\U0001F469\u200D\U0001F4BBx", 1, "\U0001F469\u200D\U0001F4BB"},
        {"a\xff"
         "b",
         3, "a\uFFFDb"},
        {"\xF0\x9F\x98", 5, "\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Unicode::prefixCharacters(c.text, c.count), c.prefix) << c.text << " / " << c.count;
}

TEST(Unicode, NormalisingLowerCasingAndTrimmingFollowUnicode) {
    // The ligature becomes two letters, the full-width A a plain one, and e with its combining
    // accent a single code point.
    EXPECT_EQ(Unicode::nfkc("\uFB01le \uFF21 e\u0301"), "file A \u00E9");
    // One code point that becomes eighteen: the result outgrows its source.
    EXPECT_EQ(Unicode::nfkc("\uFDFA"),
              "\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 "
              "\u0648\u0633\u0644\u0645");
    EXPECT_EQ(Unicode::nfkc("a\xff"), "a\uFFFD");
    EXPECT_EQ(Unicode::lowercase("ПРИВЕТ, World"), "привет, world");
    // Lower-casing can lengthen text: this one code point of two bytes becomes two code points of
    // three bytes.
    EXPECT_EQ(Unicode::lowercase("\u0130"), "i\u0307");
    EXPECT_EQ(Unicode::trimmed("\t x y \n"), "x y");
    EXPECT_EQ(Unicode::trimmed(" \u00A0 "), "");
    // Trimming leaves a broken byte as it is, unlike nfkc above, which replaces it.
    EXPECT_EQ(Unicode::trimmed("a\xff "), "a\xff");
    EXPECT_EQ(Unicode::dropLastCharacter("ae\u0301"), "a");
    EXPECT_EQ(Unicode::dropLastCharacter("x"), "");
    EXPECT_EQ(Unicode::dropLastCharacter(""), "");
}

TEST(Terminal, ControlCharactersFromPeersAreShownNotObeyed) {
    // Only the control bytes are spelled out; without the escape byte the rest is ordinary text to
    // a terminal.
    EXPECT_EQ(Terminal::printable("\x1b]0;pwned\x07"), "\\x1B]0;pwned\\x07");
    EXPECT_EQ(Terminal::printable("\x1b[2J\x1b]52;c;aGk=\x07"), "\\x1B[2J\\x1B]52;c;aGk=\\x07");
    // U+009B is a control sequence introducer in a single code point, so escaping just the bytes
    // below 0x20 would let it through.
    EXPECT_EQ(Terminal::printable("csi\u009b31m del\x7f"), "csi\\u009B31m del\\x7F");
    EXPECT_EQ(Terminal::printable("two\nlines\tand tab"), "two\\x0Alines\\x09and tab");
    // The flag lets newline and tab pass but not the carriage return, which could move the cursor
    // back over text already shown.
    EXPECT_EQ(Terminal::printable("two\nlines\tand tab\r", true), "two\nlines\tand tab\\x0D");
    EXPECT_EQ(Terminal::printable("Привет, мир \xff"), "Привет, мир \uFFFD");
}

// The progress line must never wrap: a wrapped line is left behind at every redraw.
TEST(Terminal, ALineIsFittedToTheColumnsItMayTake) {
    // Widths are terminal columns, and the ellipsis takes one of them. With 7 columns three wide
    // characters use 6 and the ellipsis the last; a combining accent uses none, so three accented
    // letters fit in 3. At width 0 not even the ellipsis fits.
    const struct {
        const char* text;
        int width;
        const char* fitted;
    } cases[] = {
        {"Отпуск.zip", 10, "Отпуск.zip"},
        {"Отпуск.zip", 9, "Отпуск.z…"},
        {"日本語のファイル.txt", 7, "日本語…"},
        {"日本語", 6, "日本語"},
        {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},
        {"abc", 1, "…"},
        {"abc", 0, ""},
        {"broken \xff end", 9, "broken \uFFFD…"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(Terminal::fitted(item.text, item.width), item.fitted) << item.text << " " << item.width;
}

// Every reader of text walks it with the one decoder: each piece is one code
// point or one run of bytes it gave up on, and the pieces spell the text again.
TEST(Unicode, TheCodePointWalkCoversEveryByteOnce) {
    // In the expected values -1 marks a piece that could not be decoded. A cut-off but valid
    // beginning is one piece, while the overlong slash and the surrogate give one piece for each
    // byte. The text with a zero byte is built with its length, since a plain literal would end at
    // the zero.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::int32_t> values;
    } cases[] = {
        {"ascii and Cyrillic", "aж", {'a', 0x436}},
        {"four bytes", "\xF0\x9F\x98\x80!", {0x1F600, '!'}},
        {"a stray continuation byte",
         "\x80"
         "a",
         {-1, 'a'}},
        {"cut off at the end", "a\xF0\x9F\x98", {'a', -1}},
        {"an overlong slash", "\xC0\xAF", {-1, -1}},
        {"a surrogate", "\xED\xA0\x80", {-1, -1, -1}},
        {"a zero byte", std::string("a\0b", 3), {'a', 0, 'b'}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> values;
        std::string spelled;
        Unicode::eachCodePoint(c.text, [&](Unicode::CodePoint point) {
            EXPECT_FALSE(point.bytes.empty()) << c.name;
            // Any negative value counts as undecodable, so the test does not depend on which one
            // the decoder uses.
            values.push_back(point.value < 0 ? -1 : point.value);
            spelled += point.bytes;
        });
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_EQ(spelled, c.text) << c.name;
    }
}

TEST(Unicode, NamesLoseTheCharactersThatHideWhatTheySay) {
    // U+202E makes what follows display from right to left, so this name would look like
    // "rtlexe.txt" while it ends in .exe.
    EXPECT_EQ(Unicode::withoutHiddenControls("rtl\u202Etxt.exe"), "rtltxt.exe");
    EXPECT_EQ(Unicode::withoutHiddenControls("a\tb\x7f\u0085c\u2066d\u2069"), "abcd");
    EXPECT_EQ(Unicode::withoutHiddenControls("broken \xff name"), "broken \uFFFD name");
}

}  // namespace

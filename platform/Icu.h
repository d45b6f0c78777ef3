#pragma once
// ICU, loaded the first time text needs it. Most of what a short-lived
// program such as `quorvel-cli send` handles is plain text that needs none of
// it; linked directly, ICU's libraries cost every start of every program a
// tenth of its loading. The calls are ICU's own C ones, in their own terms.
// Where the libraries cannot be loaded, the first use throws
// std::runtime_error, as a failing ICU call does.
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

namespace Icu {

// Conversions, properties, break iteration and normalisation (libicuuc).
struct Common {
    decltype(&u_strFromUTF8WithSub) fromUtf8 = nullptr;
    decltype(&u_strToUTF8WithSub) toUtf8 = nullptr;
    decltype(&ubrk_open) breakOpen = nullptr;
    decltype(&ubrk_setUText) breakSetText = nullptr;
    decltype(&ubrk_first) breakFirst = nullptr;
    decltype(&ubrk_next) breakNext = nullptr;
    decltype(&ubrk_last) breakLast = nullptr;
    decltype(&ubrk_previous) breakPrevious = nullptr;
    decltype(&ubrk_close) breakClose = nullptr;
    decltype(&utext_openUTF8) textOpenUtf8 = nullptr;
    decltype(&utext_close) textClose = nullptr;
    decltype(&unorm2_getNFKCInstance) nfkcInstance = nullptr;
    decltype(&unorm2_normalize) normalize = nullptr;
    decltype(&u_strToLower) toLower = nullptr;
    decltype(&u_isUWhiteSpace) isWhiteSpace = nullptr;
    decltype(&u_charType) charType = nullptr;
    decltype(&u_getIntPropertyValue) intProperty = nullptr;
    decltype(&u_errorName) errorName = nullptr;
    decltype(&uloc_getDefault) defaultLocale = nullptr;
};

// Collation (libicui18n).
struct Collation {
    decltype(&ucol_open) open = nullptr;
    decltype(&ucol_close) close = nullptr;
    decltype(&ucol_strcollUTF8) compareUtf8 = nullptr;
};

const Common& common();
const Collation& collation();

}  // namespace Icu

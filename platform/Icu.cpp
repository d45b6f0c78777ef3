/*
 * Opens ICU's two libraries at run time and fills one table of function pointers for each. Both
 * common() and collation() hand a loading function to loadedOnce(), which keeps the table and runs
 * the load until it has once succeeded. The two are independent, so asking for one does not open
 * the other's library here. Any library or function that cannot be found throws, and the table is
 * not returned.
 */
#include "platform/Icu.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/Symbols.h"

// ICU's headers rename every function after the version (u_charType is
// u_charType_72); the names looked up are the renamed ones.
#define QUORVEL_ICU_NAME(function) QUORVEL_ICU_SPELLED(function)
// The # operator takes its argument as written, so the macro above has to expand it first:
// u_charType becomes u_charType_72, then the text "u_charType_72". Without that step the plain
// name would be looked up.
#define QUORVEL_ICU_SPELLED(function) #function
#define QUORVEL_ICU_RESOLVE(handle, into, function) resolve(handle, QUORVEL_ICU_NAME(function), into)

namespace Icu {
namespace {

template <typename Function>
void resolve(void* handle, const char* name, Function& into) {
    if (!Symbols::resolve(handle, name, into)) throw std::runtime_error(std::string("ICU: no ") + name);
}

// Kept for the life of the process, as a linked library would be.
void* open(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("ICU: ") + ::dlerror());
    return handle;
}

// Each table type gets its own static table and flag. A failed load may leave some members set,
// but the exception keeps the table from the caller, and the next attempt starts again from the
// first lookup.
template <typename Library, typename Load>
const Library& loadedOnce(Load load) {
    static Library library;
    static std::once_flag once;
    // A failed load throws out of call_once, which then lets the next caller try again.
    std::call_once(once, [&] { load(library); });
    return library;
}

}  // namespace

const Common& common() {
    return loadedOnce<Common>([](Common& icu) {
        // The version comes from the headers compiled against, so library and renamed functions
        // agree: 72 gives libicuuc.so.72.
        void* handle = open("libicuuc.so." U_ICU_VERSION_SHORT);
        QUORVEL_ICU_RESOLVE(handle, icu.fromUtf8, u_strFromUTF8WithSub);
        QUORVEL_ICU_RESOLVE(handle, icu.toUtf8, u_strToUTF8WithSub);
        QUORVEL_ICU_RESOLVE(handle, icu.breakOpen, ubrk_open);
        QUORVEL_ICU_RESOLVE(handle, icu.breakSetText, ubrk_setUText);
        QUORVEL_ICU_RESOLVE(handle, icu.breakFirst, ubrk_first);
        QUORVEL_ICU_RESOLVE(handle, icu.breakNext, ubrk_next);
        QUORVEL_ICU_RESOLVE(handle, icu.breakLast, ubrk_last);
        QUORVEL_ICU_RESOLVE(handle, icu.breakPrevious, ubrk_previous);
        QUORVEL_ICU_RESOLVE(handle, icu.breakClose, ubrk_close);
        QUORVEL_ICU_RESOLVE(handle, icu.textOpenUtf8, utext_openUTF8);
        QUORVEL_ICU_RESOLVE(handle, icu.textClose, utext_close);
        QUORVEL_ICU_RESOLVE(handle, icu.nfkcInstance, unorm2_getNFKCInstance);
        QUORVEL_ICU_RESOLVE(handle, icu.normalize, unorm2_normalize);
        QUORVEL_ICU_RESOLVE(handle, icu.toLower, u_strToLower);
        QUORVEL_ICU_RESOLVE(handle, icu.isWhiteSpace, u_isUWhiteSpace);
        QUORVEL_ICU_RESOLVE(handle, icu.charType, u_charType);
        QUORVEL_ICU_RESOLVE(handle, icu.intProperty, u_getIntPropertyValue);
        QUORVEL_ICU_RESOLVE(handle, icu.errorName, u_errorName);
        QUORVEL_ICU_RESOLVE(handle, icu.defaultLocale, uloc_getDefault);
    });
}

const Collation& collation() {
    return loadedOnce<Collation>([](Collation& icu) {
        void* handle = open("libicui18n.so." U_ICU_VERSION_SHORT);
        QUORVEL_ICU_RESOLVE(handle, icu.open, ucol_open);
        QUORVEL_ICU_RESOLVE(handle, icu.close, ucol_close);
        QUORVEL_ICU_RESOLVE(handle, icu.compareUtf8, ucol_strcollUTF8);
    });
}

}  // namespace Icu

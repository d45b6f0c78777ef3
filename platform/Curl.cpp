/*
 * Loads libcurl at run time and forwards calls to it, so the program can start on a machine
 * without the library. The first call that reaches library() opens it, resolves the symbols and
 * runs the global set-up; the outcome is kept in loaded. easyInit() and urlNew() return null when
 * loading failed, and most other wrappers rely on the handle they are given as proof that it
 * succeeded.
 */
#include "platform/Curl.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "platform/Symbols.h"

// Options that take a curl_off_t go through the `long` overload.
static_assert(std::is_same_v<curl_off_t, long>);

namespace Curl {
namespace {

// Each pointer's type must match libcurl's own declaration, as it is called through that type.
struct Library {
    CURLcode (*globalInit)(long) = nullptr;
    CURL* (*easyInit)() = nullptr;
    void (*easyCleanup)(CURL*) = nullptr;
    CURLcode (*easyPerform)(CURL*) = nullptr;
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
    void (*slistFreeAll)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*urlCleanup)(CURLU*) = nullptr;
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*urlGet)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*free)(void*) = nullptr;
    bool loaded = false;
};

using Symbols::resolve;

// Several threads may call this first: one does the loading and the others wait until it is
// finished.
const Library& library() {
    static Library curl;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process, as a linked library would be.
        void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        // Leaves loaded false. The flag still counts as done, so the load is not tried again in
        // this process.
        if (!handle) return;
        // Stops at the first missing symbol, which leaves the later pointers null; that is why
        // loaded must be true before any of them is called.
        bool all =
            resolve(handle, "curl_global_init", curl.globalInit) && resolve(handle, "curl_easy_init", curl.easyInit) &&
            resolve(handle, "curl_easy_cleanup", curl.easyCleanup) &&
            resolve(handle, "curl_easy_perform", curl.easyPerform) &&
            resolve(handle, "curl_easy_setopt", curl.easySetopt) &&
            resolve(handle, "curl_easy_getinfo", curl.easyGetinfo) &&
            resolve(handle, "curl_slist_append", curl.slistAppend) &&
            resolve(handle, "curl_slist_free_all", curl.slistFreeAll) && resolve(handle, "curl_url", curl.url) &&
            resolve(handle, "curl_url_cleanup", curl.urlCleanup) && resolve(handle, "curl_url_set", curl.urlSet) &&
            resolve(handle, "curl_url_get", curl.urlGet) && resolve(handle, "curl_free", curl.free);
        // libcurl's global set-up is not thread-safe; here it runs once, under the flag.
        curl.loaded = all && curl.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    });
    return curl;
}

}  // namespace

bool available() { return library().loaded; }

CURL* easyInit() { return available() ? library().easyInit() : nullptr; }
void easyCleanup(CURL* easy) {
    // Null is what easyInit() returns without the library, when easyCleanup itself is null and
    // must not be called.
    if (easy) library().easyCleanup(easy);
}
// Makes no check of its own: easy must be a non-null handle from easyInit().
CURLcode easyPerform(CURL* easy) { return library().easyPerform(easy); }
// curl_easy_setopt is variadic and reads its argument by the type the option expects. These
// overloads fix that type: a plain int is widened to long here, where passing it on directly would
// be read wrongly.
CURLcode setOption(CURL* easy, CURLoption option, long value) { return library().easySetopt(easy, option, value); }
CURLcode setOption(CURL* easy, CURLoption option, const void* value) {
    return library().easySetopt(easy, option, value);
}
// Function pointers do not convert to const void*, so each callback type has its own overload.
CURLcode setOption(CURL* easy, CURLoption option, curl_ssl_ctx_callback value) {
    return library().easySetopt(easy, option, value);
}
CURLcode setOption(CURL* easy, CURLoption option, curl_write_callback value) {
    return library().easySetopt(easy, option, value);
}
CURLcode responseCode(CURL* easy, long* code) { return library().easyGetinfo(easy, CURLINFO_RESPONSE_CODE, code); }
// Returns the list to use from now on, or null on failure, in which case the old list is untouched
// and still has to be freed by the caller.
curl_slist* listAppend(curl_slist* list, const char* line) { return library().slistAppend(list, line); }
// libcurl does not copy a list set as an option, so free it only after the transfer that uses it.
void listFree(curl_slist* list) {
    if (list) library().slistFreeAll(list);
}
CURLU* urlNew() { return available() ? library().url() : nullptr; }
void urlCleanup(CURLU* url) {
    if (url) library().urlCleanup(url);
}
CURLUcode urlSet(CURLU* url, CURLUPart part, const char* text) { return library().urlSet(url, part, text, 0); }
// On success text points to memory that libcurl allocated; hand it back through release(), not the
// program's own free.
CURLUcode urlGet(CURLU* url, CURLUPart part, char** text) { return library().urlGet(url, part, text, 0); }
void release(char* text) {
    if (text) library().free(text);
}

}  // namespace Curl

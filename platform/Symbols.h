#pragma once
// Functions of a library opened with dlopen: the libraries a start need not
// load (libcurl, libsecret, ICU) are opened when first used.
#include <dlfcn.h>

namespace Symbols {

// Sets `into` to the function `name` of the opened library; false when it has none.
template <typename Function>
bool resolve(void* handle, const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(handle, name));
    return into != nullptr;
}

}  // namespace Symbols

// Names from the network: whatever comes in, what is used as a file name is
// one harmless component.
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

#include "transfer/Transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string safe = Transfer::safeName(std::string_view(reinterpret_cast<const char*>(data), size));
    if (safe.empty() || safe.size() > 255) std::abort();
    if (safe.front() == '.') std::abort();
    for (unsigned char c : safe)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) std::abort();
    const auto* bytes = reinterpret_cast<const uint8_t*>(safe.data());
    for (int32_t at = 0, length = static_cast<int32_t>(safe.size()); at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) std::abort();
    }
    return 0;
}

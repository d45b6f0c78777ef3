// The announcement handler: any datagram from any address leaves the Engine
// running, with a bounded peer table and a state it can still serialise.
#include <cstdint>

#include "Fixed.h"
#include "engine/Engine.h"

namespace {

Engine& engine() {
    static Engine* made = new Engine(Fixed::engineOptions());
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::string address = std::to_string(data[0]) + "." + std::to_string(data[1]) + "." + std::to_string(data[2]) +
                          "." + std::to_string(data[3]);
    engine().heard(object(ByteView(data + 4, size - 4)), address);
    static int calls = 0;
    if (++calls % 512 == 0) {
        Json state = engine().snapshot();
        if (state["peers"].size() > 256 || json(state).empty()) std::abort();
    }
    return 0;
}

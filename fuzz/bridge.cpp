// The bridge dispatcher with the state snapshot: any request body is answered
// exactly once and the state stays serialisable. Requests that would reach
// outside the process (the file system, the network, a sign-in, Bluetooth,
// adb) are left out: they are not the parser's concern.
#include <cstdint>
#include <set>

#include "Fixed.h"
#include "bridge/Bridge.h"
#include "engine/Engine.h"

namespace {

class Headless : public Desktop {
public:
    void pick(const std::string&) override {}
    void chooseFolder() override {}
    void open(const std::vector<std::string>&) override {}
    void reveal(const std::vector<std::string>&) override {}
    void copy(const std::string&) override {}
    std::string paste() override { return {}; }
    void theme(std::optional<bool>) override {}
};

struct World {
    Engine engine;
    Headless desktop;
    Bridge bridge{engine, desktop};
    explicit World(EngineOptions options) : engine(std::move(options)) {}
};

World& world() {
    static World* made = new World(Fixed::engineOptions());
    return *made;
}

bool reachesOutside(const Json& body) {
    static const std::set<std::string> methods = {"add", "connect", "account.login", "account.register", "folder"};
    std::optional<std::string> method = stringAt(body, "method");
    if (method && methods.contains(*method)) return true;
    const Json* args = valueAt(body, "args");
    std::optional<std::string> key = args ? stringAt(*args, "key") : std::nullopt;
    return method == "set" && key && (*key == "bluetooth" || *key == "cable" || *key == "folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json body = object(ByteView(data, size));
    if (reachesOutside(body)) return 0;
    int replies = 0;
    world().bridge.handle(body, [&](const Json&, const std::optional<std::string>&) { ++replies; });
    if (replies != 1) std::abort();
    if (json(world().engine.snapshot()).empty()) std::abort();
    return 0;
}

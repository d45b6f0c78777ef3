// A second discovery host for the tests: announces the payload given as its
// first argument for the number of milliseconds in its second, and prints
// every announcement it hears as "<address> <json>", one per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/MainQueue.h"
#include "transport/Discovery.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: discovery_peer <payload> <milliseconds>\n");
        return 2;
    }
    std::string payload = argv[1];
    auto duration = std::chrono::milliseconds(std::stoi(argv[2]));
    std::mutex printing;
    auto discovery = std::make_shared<Discovery>();
    discovery->announcement = [payload] { return std::optional<Bytes>(Bytes(payload.begin(), payload.end())); };
    discovery->heard = [&printing](const Json& heard, const std::string& address) {
        std::lock_guard guard(printing);
        std::printf("%s %s\n", address.c_str(), heard.dump().c_str());
        std::fflush(stdout);
    };
    discovery->start();
    MainQueue::runUntil([] { return false; }, duration);
    std::lock_guard guard(printing);
    std::fflush(stdout);
    std::_Exit(0);
}

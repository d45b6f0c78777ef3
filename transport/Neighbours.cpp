#include "transport/Neighbours.h"

#include <fstream>
#include <sstream>

namespace Neighbours {
namespace {

// The table's flag of an entry whose link-layer address is known.
constexpr unsigned complete = 0x2;

}  // namespace

std::optional<std::string> linkAddress(const std::string& address, const std::filesystem::path& table) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        // "IP address  HW type  Flags  HW address  Mask  Device"
        std::istringstream fields(line);
        std::string ip, type, flags, hardware;
        if (!(fields >> ip >> type >> flags >> hardware) || ip != address) continue;
        unsigned value = 0;
        try {
            value = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        if ((value & complete) && hardware.size() == 17 && hardware != "00:00:00:00:00:00") return hardware;
    }
    return std::nullopt;
}

}  // namespace Neighbours

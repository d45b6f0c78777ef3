/*
 * Tells IPv4 targets from device ids and explains mistyped addresses. An input is first parsed as
 * a host with an optional port; the complaint is built only when that parse fails on text made of
 * digits, dots and colons.
 */
#include "engine/Target.h"

#include "transport/Address.h"
#include "transport/TCPStream.h"

namespace Target {

std::optional<Address> address(const std::string& target) {
    const auto colon = target.find(':');
    const std::string host = target.substr(0, colon);
    if (!ipv4(host, 0)) return std::nullopt;
    if (colon == std::string::npos) return Address{host, tcpPort};
    const std::string digits = target.substr(colon + 1);
    // At most five digits keeps stoi from overflowing; 70000 passes here and fails the range
    // check.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int number = std::stoi(digits);
    if (number < 1 || number > 65535) return std::nullopt;
    return Address{host, static_cast<std::uint16_t>(number)};
}

std::optional<std::string> problem(const std::string& target) {
    if (target.find_first_not_of("0123456789.:") != std::string::npos || target.find('.') == std::string::npos ||
        address(target))
        return std::nullopt;
    const std::string example = " (нужен адрес вида 192.168.0.5 или 192.168.0.5:53531)";
    // The part before the colon decides whether address or port is blamed.
    if (!ipv4(target.substr(0, target.find(':')), 0)) return "неверный адрес «" + target + "»" + example;
    return "неверный порт в «" + target + "»" + example;
}

bool unanswered(const std::string& error) { return error == TCPStream::noAnswer; }

}  // namespace Target

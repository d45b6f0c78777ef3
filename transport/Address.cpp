/*
 * Converts between dotted-quad text and the binary IPv4 forms that socket calls take; inet_pton
 * accepts nothing but a numeric address, so no name is looked up.
 */
#include "transport/Address.h"

#include <arpa/inet.h>

std::optional<sockaddr_in> ipv4(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::string text(in_addr address) {
    char buffer[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

#pragma once
// IPv4 addresses as dotted-quad text and socket addresses. Host names are
// never resolved anywhere in the transports.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

// The listener's preferred port, also used for addresses the user types.
constexpr std::uint16_t tcpPort = 53531;
// The UDP port of the announcements.
constexpr std::uint16_t discoveryPort = 53530;

// nullopt unless `host` is dotted-quad IPv4 text.
std::optional<sockaddr_in> ipv4(const std::string& host, std::uint16_t port);
std::string text(in_addr address);

// The form in which bind, connect and sendto take an IPv4 address.
template <typename Body>
auto withAddress(const sockaddr_in& address, Body&& body) {
    return body(reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
}

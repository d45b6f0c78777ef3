/*
 * Builds the address line from the listening URL and carries it from one run to another in a
 * one-line file in the data folder. A missing, unreadable or empty file reads back as no line at
 * all.
 */
#include "hub/Invitation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <iostream>

#include "platform/AtomicFile.h"

namespace Hub::Invitation {
namespace {

const char* const fileName = "invitation-address";

std::optional<std::string> firstAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that is tested before
        // the family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // Setting `found` ends the loop; an address that cannot be printed is passed over for the
        // next.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

std::string addressLine(const std::string& url, const std::string& fingerprint) {
    std::string shown = url;
    for (const std::string wildcard : {"https://0.0.0.0:", "https://[::]:"}) {
        if (!url.starts_with(wildcard)) continue;
        if (auto address = firstAddress()) shown = "https://" + *address + ":" + url.substr(wildcard.size());
    }
    return shown + " " + fingerprint;
}

void remember(const std::filesystem::path& data, const std::string& line) {
    try {
        AtomicFile::write(data / fileName, line + "\n");
    } catch (const std::exception& failure) {
        std::cerr << "quorvel-hub: адрес для строк приглашения не сохранён: " << failure.what() << "\n";
    }
}

std::optional<std::string> remembered(const std::filesystem::path& data) {
    std::ifstream file(data / fileName);
    std::string line;
    // getline drops the newline that `remember` added, so the line comes back as it was given.
    if (!std::getline(file, line) || line.empty()) return std::nullopt;
    return line;
}

}  // namespace Hub::Invitation

/*
 * Finds a display name for this machine, trying the machine-info file before the host name, and
 * passes whichever it finds through Unicode::validUTF8.
 */
#include "platform/ComputerName.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/Unicode.h"

namespace Platform {
namespace {

// machine-info is a shell-style assignment file; the value may be quoted.
std::string prettyHostname() {
    std::ifstream in("/etc/machine-info");
    std::string line;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        // The size test keeps a lone quote from serving as both ends: "Den" in quotes becomes Den,
        // while a value of one quote character stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

std::string computerName() {
    if (std::string pretty = prettyHostname(); !pretty.empty()) return Unicode::validUTF8(pretty);
    // gethostname may leave a truncated name unterminated; the zeroed extra byte ends it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) return Unicode::validUTF8(host);
    return {};
}

}  // namespace Platform

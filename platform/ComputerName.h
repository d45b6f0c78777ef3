#pragma once
#include <string>

namespace Platform {

// The name people gave this computer: PRETTY_HOSTNAME from /etc/machine-info
// when set, else the host name; empty when neither is known.
std::string computerName();

}  // namespace Platform

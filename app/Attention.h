#pragma once
// What a desktop notification says when something waits for the user while
// the window is in the background.
#include <optional>
#include <string>

#include "wire/Json.h"

namespace Attention {

struct Notice {
    std::string title;
    std::string body;
};

// From the latest state: the waiting offer when there is one, else the newest
// finished incoming transfer; nothing when neither is there.
std::optional<Notice> notice(const Json& state);

}  // namespace Attention

#pragma once
// What a desktop notification says, and which buttons it carries, when
// something needs the user while the window is hidden or in the background.
// Built from the state alone, so it is tested without a desktop.
#include <optional>
#include <string>
#include <vector>

#include "wire/Json.h"

namespace Attention {

// A button runs an application action ("app.answer") with a target value.
struct Button {
    std::string label;
    std::string action;
    Json target;  // a string, or an array that becomes a tuple
};

struct Notice {
    std::string id;  // replaces an earlier notice of the same id: "offer", "received", "sent"
    std::string title;
    std::string body;
    std::vector<Button> buttons;
};

// From the latest state: the waiting offer when there is one (answered from
// the notice itself), else the newest finished incoming transfer.
std::optional<Notice> notice(const Json& state);

// The newest history entry when it is a send that arrived and not `seenId`.
std::optional<Notice> delivered(const Json& state, const std::string& seenId);

// Said once, the first time the window is closed while the program runs on.
Notice background();

}  // namespace Attention

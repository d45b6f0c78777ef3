#pragma once
// The request dispatcher between the page and the Engine, shared by the
// desktop and the headless program. Runs on the main thread.
#include <functional>
#include <optional>
#include <string>

#include "bridge/Desktop.h"
#include "wire/Json.h"

class Engine;

class Bridge {
public:
    // Exactly one call per request: a result (JSON null for "nothing") or an
    // error text. Sign-in replies arrive later, after the request returned.
    using Reply = std::function<void(const Json& result, const std::optional<std::string>& error)>;

    Bridge(Engine& engine, Desktop& desktop);

    // One request body as the page posted it: {"method": ..., "args": {...}}.
    void handle(const Json& body, Reply reply);

    // The script that delivers an event to the page's window.__zint; empty
    // when the payload cannot be serialised.
    static std::string eventScript(const std::string& name, const Json& payload);

private:
    Engine& engine_;
    Desktop& desktop_;
};

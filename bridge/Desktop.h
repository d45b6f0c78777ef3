#pragma once
// What only a program with a window can do for the bridge. The desktop
// program implements it with GTK; the headless program does what a machine
// without a screen can (nothing, or print).
#include <optional>
#include <string>
#include <vector>

class Desktop {
public:
    virtual ~Desktop() = default;
    // Shows the chooser for "files", "media" or "folder"; the choice goes to
    // Engine::add later. Returns at once.
    virtual void pick(const std::string& kind) = 0;
    // Shows the save-folder chooser; the choice goes to Engine::set("folder").
    virtual void chooseFolder() = 0;
    // Opens files with their default applications (the caller passes at most 10).
    virtual void open(const std::vector<std::string>& locations) = 0;
    // Shows the files selected in the file manager.
    virtual void reveal(const std::vector<std::string>& locations) = 0;
    virtual void copy(const std::string& text) = 0;
    // The clipboard's plain text, or an empty string.
    virtual std::string paste() = 0;
    // Dark or light; nullopt follows the system's own preference again.
    virtual void theme(std::optional<bool> dark) = 0;
};

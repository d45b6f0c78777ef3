#pragma once
// What goes out next: the items the user chose, looked at on background
// threads before they join the selection, and what a send of them carries.
// Main thread only, except where a comment says otherwise.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/Job.h"
#include "engine/Selection.h"
#include "platform/Scratch.h"
#include "transfer/Model.h"

class Outbox {
public:
    // Items looked at: what can be sent, and the last problem met.
    struct Examined {
        std::vector<Selection::Entry> items;
        std::string problem;
    };
    // A send of the selection.
    struct Chosen {
        std::vector<OutFile> files;
        std::string title;                           // the first file's name
        std::vector<std::filesystem::path> sources;  // kept to send again, unless there are too many
        std::vector<std::string> taken;              // every item sent, to let go of once delivered
    };

    // Looks at `paths` on a background thread, then hands what it found to
    // `ready` on that thread, in the order of the calls; the caller posts it
    // back to `added`. False when no thread could start (nothing is pending then).
    bool add(std::vector<std::string> paths, std::function<void(Examined)> ready);
    // Adds what an `add` found; returns its problem ("" when none).
    std::string added(Examined examined);
    bool preparing() const { return preparing_ > 0; }

    Selection& selection() { return selection_; }
    const Selection& selection() const { return selection_; }
    // The selection as one send; nullopt when nothing is chosen.
    std::optional<Chosen> chosen() const;

    // Looks at items (any thread): thousands of files cost one stat each.
    static Examined examine(std::vector<std::string> paths);
    // The text to send as a private temporary file; null when it cannot be written.
    static std::shared_ptr<Scratch::File> textFile(const std::string& text);

private:
    Selection selection_;
    std::int64_t preparing_ = 0;        // adds still being looked at
    std::shared_future<void> lastAdd_;  // the add the next one joins after
};

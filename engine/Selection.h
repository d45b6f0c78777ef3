#pragma once
// The files chosen for the next send, in the order the user added them, each
// file or folder once. A path is looked up in a hash set beside the list, so adding
// thousands of files costs as much per file as adding one.
// Main thread only, like the rest of the Engine's selection.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "transfer/Model.h"

class Selection {
public:
    // What the user chose (file.path): a file, or a folder sent as `file`.
    struct Entry {
        OutFile file;
    };

    // False, and nothing changes, when the path is already chosen.
    bool add(Entry entry);
    // Room for `more` entries, made at once rather than step by step.
    void reserve(std::size_t more);
    // Indexes out of range are ignored.
    void remove(std::size_t index);
    void clear();
    // Lets go of the entries chosen from these sources (a send of them
    // arrived); entries chosen since stay.
    void drop(const std::vector<std::string>& sources);

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
    std::unordered_set<std::string> paths_;
};

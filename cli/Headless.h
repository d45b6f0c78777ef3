#pragma once
// What the bridge's window-bound methods do without a window: choosers and
// file viewers do nothing, the clipboard lives in memory for this run.
#include "bridge/Desktop.h"

class Headless : public Desktop {
public:
    void pick(const std::string&) override {}
    void chooseFolder() override {}
    void open(const std::vector<std::string>&) override {}
    void reveal(const std::vector<std::string>&) override {}
    void copy(const std::string& text) override { clipboard_ = text; }
    std::string paste() override { return clipboard_; }
    void theme(std::optional<bool>) override {}

private:
    std::string clipboard_;
};

#pragma once
// A folder of the test's own, removed with all it holds when the test ends.
// Test binaries linked with the sandbox main (SandboxMain.cpp) also run with
// HOME and the XDG folders pointed into one for the whole run, so nothing a
// test starts reaches the real home folder.
#include <filesystem>
#include <string>

struct Sandbox {
    std::filesystem::path path;

    // Throws std::system_error when no folder can be made.
    explicit Sandbox(const std::string& name = "quorvel-test");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The run's home folder under the sandbox main; empty under another main.
    static const std::filesystem::path& home();
    // Points HOME and the XDG data, config, cache and state folders into
    // `root`; the sandbox main calls it before the first test.
    static void becomeHome(const std::filesystem::path& root);
};

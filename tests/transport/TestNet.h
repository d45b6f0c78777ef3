#pragma once
// Test hosts in network namespaces (scripts/testnet.sh), so that tests which
// broadcast or take fixed ports never touch the machine's own network.
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TestHost {
    std::string ns;
    std::string address;
};

class TestNet {
public:
    // Why namespaces cannot be made here, or nullopt when they can.
    static std::optional<std::string> unavailable();

    // `count` hosts on one subnet; hosts() is empty when setting up failed.
    explicit TestNet(int count);
    ~TestNet();
    TestNet(const TestNet&) = delete;
    TestNet& operator=(const TestNet&) = delete;

    const std::vector<TestHost>& hosts() const { return hosts_; }

private:
    std::string prefix_;
    std::vector<TestHost> hosts_;
};

// Moves the calling thread into namespace `ns` until destruction. Sockets
// keep the namespace they were made in; threads started meanwhile inherit it.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int home_;
};

// Runs `task` on a fresh thread inside `ns` and waits for it.
void runIn(const std::string& ns, const std::function<void()>& task);

// A fresh private folder for one test.
std::string temporaryFolder();

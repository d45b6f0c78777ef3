/*
 * Drives a Cable against a shell script that poses as adb, without a real device. FakeAdb holds
 * the device list the script prints and the log of commands it was given; a test changes the list
 * and the Cable's next poll picks it up. Reports collects what the Cable passes to its callback,
 * with the calling thread, so a test can wait for a certain port list and then compare the logged
 * commands. Tests set the callback, and the listen port where it matters, before switching the
 * Cable on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestNet.h"
#include "transport/Cable.h"

namespace {

using namespace std::chrono_literals;
using Ports = std::vector<std::uint16_t>;

const char* const header = "List of devices attached\n";

// An adb stand-in: logs each command line and prints devices.txt for
// "devices".
class FakeAdb {
public:
    // The script writes to standard error and exits with 1 on each call, so these tests hold only
    // if the Cable goes by standard output and ignores both the noise and the exit status, for the
    // listing as well as for the tunnel commands.
    FakeAdb() : folder_(temporaryFolder()) {
        // Shell built-ins only where possible: a poll runs it many times.
        std::ofstream(script()) << "#!/bin/sh\n"
                                   "echo \"$*\" >> '"
                                << folder_
                                << "/calls.log'\n"
                                   "[ \"$1\" = devices ] && cat '"
                                << folder_
                                << "/devices.txt'\n"
                                   "echo 'adb noise' >&2\n"
                                   "exit 1\n";
        ::chmod(script().c_str(), 0755);
        // Gives the script's cat a file to read even in tests that attach no device.
        attach(header);
    }
    ~FakeAdb() { std::filesystem::remove_all(folder_); }

    std::string script() const { return folder_ + "/adb"; }
    // Replaced whole, so a poll never sees half a list.
    void attach(const std::string& devices) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the rename puts it in place.
        std::ofstream(folder_ + "/devices.next") << devices;
        std::filesystem::rename(folder_ + "/devices.next", folder_ + "/devices.txt");
    }
    // One entry per call, its arguments joined by single spaces. With no log yet the list is
    // empty.
    std::vector<std::string> calls() const {
        std::ifstream log(folder_ + "/calls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    // The script appends with >>, so the next call creates the log anew.
    void forgetCalls() { std::filesystem::remove(folder_ + "/calls.log"); }

private:
    std::string folder_;
};

// Records every report of a Cable and waits for the next ones.
class Reports {
public:
    // The callback keeps a plain pointer to this object, so Reports must outlive the Cable. The
    // tests declare it first, which destroys it last.
    Cable::Found callback() {
        return [this](const Ports& ports) {
            std::lock_guard guard(mutex_);
            reports_.push_back({ports, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    // The first report after `from` that equals `wanted`.
    bool waitFor(const Ports& wanted, size_t from = 0, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (size_t i = from; i < reports_.size(); ++i)
                if (reports_[i].ports == wanted) return true;
            return false;
        });
    }
    bool waitForCount(size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
    }
    size_t count() {
        std::lock_guard guard(mutex_);
        return reports_.size();
    }
    Ports at(size_t i) {
        std::lock_guard guard(mutex_);
        return reports_.at(i).ports;
    }
    std::thread::id threadOf(size_t i) {
        std::lock_guard guard(mutex_);
        return reports_.at(i).thread;
    }

private:
    struct Report {
        Ports ports;
        std::thread::id thread;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// Counts exact matches of the whole command line, not of a part of it.
size_t countOf(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

}  // namespace

// Only a serial followed by the bare state "device" is kept. Other states, a network address with
// a port, an emulator and a line with further fields are dropped, as are the header and the blank
// line. A carriage return at the end does no harm: "LAST77 device\r" still yields LAST77.
TEST(Cable, OnlyPlainAttachedDevicesCount) {
    std::string output = std::string(header) +
                         "R58M123\tdevice\n"
                         "ABC987\tunauthorized\n"
                         "QQ11\toffline\n"
                         "192.168.1.40:5555\tdevice\n"
                         "emulator-5554\tdevice\n"
                         "XYZ555  device product:sdk model:Pixel\n"
                         "\n"
                         "LAST77 device\r\n";
    EXPECT_EQ(Cable::serials(output), (std::vector<std::string>{"R58M123", "LAST77"}));
    EXPECT_TRUE(Cable::serials("").empty());
}

// Local ports start at 53600 and belong to a serial from its first attachment on: AAA gets 53600
// and BBB 53601. CCC, unauthorized at first, uses up no port and later gets 53602.
TEST(Cable, DevicesKeepTheirPortsAndGetBothTunnels) {
    FakeAdb adb;
    adb.attach(std::string(header) + "AAA\tdevice\nBBB\tdevice\nCCC\tunauthorized\n");
    Reports reports;
    Cable cable({adb.script()}, 100ms);
    ASSERT_EQ(cable.path(), adb.script());
    cable.listenPort = 40001;
    cable.found = reports.callback();
    cable.setEnabled(true);
    ASSERT_TRUE(reports.waitFor({53600, 53601}));

    // The report comes after the poll's tunnel commands, so the log already holds the five calls
    // of the first poll. Later polls may have added more, hence the comparison of the first five
    // alone.
    std::vector<std::string> calls = adb.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(calls.begin(), calls.begin() + 5),
        (std::vector<std::string>{"devices", "-s AAA forward tcp:53600 tcp:53531", "-s AAA reverse tcp:53533 tcp:40001",
                                  "-s BBB forward tcp:53601 tcp:53531", "-s BBB reverse tcp:53533 tcp:40001"}));

    // Unplugged, the first is left out and the second keeps its port.
    adb.attach(std::string(header) + "BBB\tdevice\n");
    size_t mark = reports.count();
    ASSERT_TRUE(reports.waitFor({53601}, mark));
    // Back again, the first gets its old port; a newcomer the next free one.
    adb.attach(std::string(header) + "CCC\tdevice\nAAA\tdevice\nBBB\tdevice\n");
    // The ports follow the order of adb's list, not their numbers: CCC, AAA, BBB gives 53602,
    // 53600, 53601.
    mark = reports.count();
    ASSERT_TRUE(reports.waitFor({53602, 53600, 53601}, mark));
    // The tunnels are renewed on every poll.
    adb.forgetCalls();
    mark = reports.count();
    // Two more reports are needed. The first may end a poll that sent its commands before the log
    // was removed; the second belongs to a poll that ran wholly after it.
    ASSERT_TRUE(reports.waitForCount(mark + 2));
    EXPECT_GE(countOf(adb.calls(), "-s AAA forward tcp:53600 tcp:53531"), 1u);
}

TEST(Cable, SwitchingOffReportsAnEmptyListOnce) {
    FakeAdb adb;
    adb.attach(std::string(header) + "AAA\tdevice\n");
    Reports reports;
    Cable cable({adb.script()}, 100ms);
    cable.found = reports.callback();
    cable.setEnabled(true);
    ASSERT_TRUE(reports.waitFor({53600}));

    cable.setEnabled(false);
    EXPECT_FALSE(cable.enabled());
    // The empty report is made inside setEnabled, on the caller's thread, so it is already the
    // last one here, without any wait.
    size_t last = reports.count() - 1;
    EXPECT_EQ(reports.at(last), Ports{});
    EXPECT_EQ(reports.threadOf(last), std::this_thread::get_id());
    cable.setEnabled(false);
    // Five poll intervals, enough for a poll that is still running to show up as an extra report.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reports.count(), last + 1);
}

TEST(Cable, EnablingTwiceDoesNotRestartThePoll) {
    FakeAdb adb;
    Reports reports;
    // With ten seconds between polls, a second report within the 300 ms below could only come from
    // a restarted poll.
    Cable cable({adb.script()}, 10s);
    cable.found = reports.callback();
    cable.setEnabled(true);
    ASSERT_TRUE(reports.waitForCount(1));
    cable.setEnabled(true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_EQ(countOf(adb.calls(), "devices"), 1u);
}

TEST(Cable, WithoutAdbEveryPollFindsNothing) {
    std::string folder = temporaryFolder();
    std::ofstream(folder + "/adb") << "#!/bin/sh\necho 'SER device'\n";  // not executable
    Reports reports;
    // Three candidates that must all be refused: a missing file, a file without the execute bit
    // and a directory. The path stays empty, yet polling goes on and reports empty lists.
    Cable cable({"/nonexistent/platform-tools/adb", folder + "/adb", folder}, 100ms);
    EXPECT_FALSE(cable.path());
    cable.found = reports.callback();
    cable.setEnabled(true);
    ASSERT_TRUE(reports.waitForCount(2));
    EXPECT_EQ(reports.at(0), Ports{});
    EXPECT_EQ(reports.at(1), Ports{});
    cable.setEnabled(false);
    std::filesystem::remove_all(folder);
}

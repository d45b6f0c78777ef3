#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "transport/Neighbours.h"

namespace {

// The kernel's table as it reads: a heading, then one entry per line.
TEST(Neighbours, TheMachineBehindAnAddressIsItsCompleteEntry) {
    const auto table = std::filesystem::temp_directory_path() / ("quorvel-arp-" + std::to_string(::getpid()));
    std::ofstream(table) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                            "10.77.0.3        0x1         0x2         02:5a:11:00:00:03     *        eth0\n"
                            "10.77.0.4        0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                            "10.77.0.5        0x1         0x6         02:5a:11:00:00:05     *        eth0\n"
                            "10.77.0.6        0x1         zz          02:5a:11:00:00:06     *        eth0\n"
                            "10.77.0.7\n"
                            "10.77.0.30       0x1         0x2         02:5a:11:00:00:03     *        eth0\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"10.77.0.3", "02:5a:11:00:00:03"},
        {"10.77.0.30", "02:5a:11:00:00:03"},  // a second address of the same machine
        {"10.77.0.4", std::nullopt},          // still being resolved
        {"10.77.0.5", "02:5a:11:00:00:05"},   // complete and permanent
        {"10.77.0.6", std::nullopt},          // flags that do not read
        {"10.77.0.7", std::nullopt},          // a cut line
        {"10.77.0.9", std::nullopt},          // not in the table
        {"10.77.0", std::nullopt},            // a prefix of an address
    };
    for (const auto& [address, machine] : cases) EXPECT_EQ(Neighbours::linkAddress(address, table), machine) << address;
    std::filesystem::remove(table);
    EXPECT_EQ(Neighbours::linkAddress("10.77.0.3", table), std::nullopt) << "no table";
}

}  // namespace

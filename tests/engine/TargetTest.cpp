/*
 * Runs a table of typed targets through Target::address and Target::problem and checks both
 * answers for each: a good address yields a port and no problem, a malformed address or port
 * yields a problem and no address, and a device id or empty text yields neither.
 */
#include <gtest/gtest.h>

#include "engine/Target.h"

namespace {

TEST(Target, AnAddressMayCarryAPortAndAnythingElseIsADeviceId) {
    const struct {
        const char* typed;
        std::optional<std::uint16_t> port;  // nothing: no address
        const char* problem;                // "" for none
    } cases[] = {
        {"192.168.0.5", 53531, ""},
        {"192.168.0.5:8000", 8000, ""},
        {"192.168.0.5:65535", 65535, ""},
        {"192.168.0.5:0", std::nullopt, "неверный порт"},
        {"192.168.0.5:65536", std::nullopt, "неверный порт"},
        {"192.168.0.5:", std::nullopt, "неверный порт"},
        {"192.168.0.5:123456", std::nullopt, "неверный порт"},
        {"192.168.0.999", std::nullopt, "неверный адрес"},
        {"192.168.0", std::nullopt, "неверный адрес"},
        {"bt:AA:BB:CC:DD:EE:FF", std::nullopt, ""},
        {"3f9a0c", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::optional<Target::Address> address = Target::address(c.typed);
        EXPECT_EQ(address ? std::optional(address->port) : std::nullopt, c.port) << c.typed;
        if (address) {
            EXPECT_EQ(address->host, std::string(c.typed).substr(0, std::string(c.typed).find(':'))) << c.typed;
        }
        std::optional<std::string> problem = Target::problem(c.typed);
        if (*c.problem == '\0') {
            // The message dereferences problem only when the check fails, which is when it holds a
            // value.
            EXPECT_FALSE(problem) << c.typed << ": " << *problem;
        } else {
            // Must stop the test on failure, as the checks below dereference problem.
            ASSERT_TRUE(problem) << c.typed;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
            EXPECT_NE(problem->find(std::string("«") + c.typed + "»"), std::string::npos) << *problem;
        }
    }
}

}  // namespace

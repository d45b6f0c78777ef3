/*
 * Checks the table of known devices, which is fed in two ways: heard takes an announcement as
 * JSON, and found takes a peer that answered a probe. Both weigh the link of the new sighting
 * against the one already stored, so a cable entry is not lost to Wi-Fi at once. Entries leave
 * through age, through drop, or by being pushed out when the table is full. The tests pass in the
 * time themselves, so limits are checked to the millisecond without sleeping.
 */
#include <gtest/gtest.h>

#include "engine/Limits.h"
#include "engine/PeerTable.h"
#include "wire/Channel.h"

namespace {

using namespace std::chrono_literals;
using Heard = PeerTable::Heard;

// The loopback is the cable; an address on none of this computer's subnets
// counts as Wi-Fi.
constexpr const char* cable = "127.0.0.1";
constexpr const char* wifi = "203.0.113.7";

Json announcement(const std::string& id, Json port = 53531, Json name = "Телефон") {
    return {{"zint", 1}, {"id", id}, {"name", name}, {"platform", "android"}, {"port", port}};
}

struct PeerTableTest : ::testing::Test {
    PeerTable table{"/nonexistent"};
    // Each test counts from this one instant and adds offsets to it, so the speed of the machine
    // does not matter.
    PeerTable::Clock::time_point t0 = PeerTable::Clock::now();
};

TEST_F(PeerTableTest, AnnouncementsWithoutAnIdOrAUsablePortOrFromOurselvesAreIgnored) {
    // Ports must be JSON integers from 1 to 65535. The value 2^63 is there because it does not fit
    // a signed 64-bit integer and would turn negative if read as one.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"port", 53531}}, "no id"},
        {announcement("me"), "our own"},
        {announcement("a", "53531"), "port as text"},
        {announcement("a", 0), "port 0"},
        {announcement("a", 65536), "port past 65535"},
        {announcement("a", -1), "negative port"},
        {announcement("a", std::uint64_t(1) << 63), "huge unsigned port"},
        {announcement("a", 80.5), "fractional port"},
        {Json::array(), "not an object"},
    };
    for (const auto& [payload, why] : cases) EXPECT_EQ(table.heard(payload, wifi, "me", t0), Heard::ignored) << why;
    EXPECT_TRUE(table.entries().empty());
}

TEST_F(PeerTableTest, ADeviceIsAddedThenRenewedAndOnlyVisibleChangesCount) {
    EXPECT_EQ(table.heard(announcement("a"), wifi, "me", t0), Heard::added);
    EXPECT_EQ(table.heard(announcement("a"), wifi, "me", t0 + 1s), Heard::renewed);
    EXPECT_EQ(table.heard(announcement("a", 53531, "Другое имя"), wifi, "me", t0 + 2s), Heard::changed);
    // Renewed tells the caller there is nothing to redraw, yet the entry must still take the new
    // port, as the find below checks.
    EXPECT_EQ(table.heard(announcement("a", 53532, "Другое имя"), wifi, "me", t0 + 3s), Heard::renewed)
        << "the port is not shown";
    const PeerEntry* entry = table.find("a");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->port, 53532);
    EXPECT_EQ(entry->link, Link::wifi);
    EXPECT_EQ(entry->host, wifi);
}

TEST_F(PeerTableTest, NamesAreCutAsTheChannelCutsThemAndAMissingOneIsADevice) {
    // The name is plain ASCII, so its size in bytes equals its number of characters.
    table.heard(announcement("long", 53531, std::string(200, 'x')), wifi, "me", t0);
    table.heard(announcement("unnamed", 53531, nullptr), wifi, "me", t0);
    EXPECT_EQ(table.find("long")->name.size(), Channel::nameCharacters);
    EXPECT_EQ(table.find("unnamed")->name, "Устройство");
}

TEST_F(PeerTableTest, AWorseLinkReplacesABetterOneOnlyOnceTheBetterOneWentQuiet) {
    table.heard(announcement("a"), cable, "me", t0);
    // The hold ends exactly at betterLinkHeld: one millisecond earlier the Wi-Fi announcement is
    // ignored, and at the limit it takes over.
    EXPECT_EQ(table.heard(announcement("a"), wifi, "me", t0 + Limits::betterLinkHeld - 1ms), Heard::ignored);
    EXPECT_EQ(table.find("a")->link, Link::cable);
    EXPECT_EQ(table.heard(announcement("a"), wifi, "me", t0 + Limits::betterLinkHeld), Heard::changed);
    EXPECT_EQ(table.find("a")->link, Link::wifi);

    // An answered probe holds a better link for longer.
    const Peer b{"b", "Ноутбук", "linux"};
    // found returns true when there is something new to show, so both a refused link and a plain
    // renewal give false.
    EXPECT_TRUE(table.found(b, cable, Link::cable, 50000, t0));
    EXPECT_FALSE(table.found(b, wifi, Link::manual, 53531, t0 + Limits::betterLinkProbed - 1ms));
    EXPECT_EQ(table.find("b")->link, Link::cable);
    EXPECT_FALSE(table.found(b, cable, Link::cable, 50000, t0 + 1s)) << "same link: nothing to show";
    // The extra second is needed because the call above saw the cable again at t0 + 1s, and the
    // hold is counted from the latest sighting.
    EXPECT_TRUE(table.found(b, wifi, Link::manual, 53531, t0 + 1s + Limits::betterLinkProbed));
    EXPECT_EQ(table.find("b")->port, 53531);
}

TEST_F(PeerTableTest, NetworkDevicesAgeFasterThanOnesThatAreOnlyAskedNowAndThen) {
    table.heard(announcement("net"), wifi, "me", t0);
    table.found({"typed", "Ноутбук", "linux"}, wifi, Link::manual, 53531, t0);
    table.found({"usb", "Телефон", "android"}, cable, Link::cable, 50000, t0);
    // age returns whether it removed anything, and an entry goes at exactly its limit, not one
    // millisecond before.
    EXPECT_FALSE(table.age(t0 + Limits::networkPeerAge - 1ms));
    EXPECT_TRUE(table.age(t0 + Limits::networkPeerAge));
    EXPECT_EQ(table.find("net"), nullptr);
    EXPECT_NE(table.find("typed"), nullptr);
    // Typed and cable devices share the longer limit, so the next call empties the table.
    EXPECT_FALSE(table.age(t0 + Limits::otherPeerAge - 1ms));
    EXPECT_TRUE(table.age(t0 + Limits::otherPeerAge));
    EXPECT_TRUE(table.entries().empty());
}

TEST_F(PeerTableTest, AFloodOfMadeUpDevicesPushesOutTheOldestNotTheNewest) {
    // Fills the table exactly, with sightings 1 ms apart, which makes flood0 the oldest.
    for (std::size_t i = 0; i < Limits::maxPeers; ++i)
        table.heard(announcement("flood" + std::to_string(i)), wifi, "me", t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(table.heard(announcement("real"), wifi, "me", t0 + 1h), Heard::added);
    EXPECT_EQ(table.entries().size(), Limits::maxPeers);
    EXPECT_EQ(table.find("flood0"), nullptr);
    // flood1 is as good as an hour old by now and still stays: heard makes room by dropping one
    // entry, not by clearing out old ones.
    EXPECT_NE(table.find("flood1"), nullptr);
    EXPECT_NE(table.find("real"), nullptr);
}

TEST_F(PeerTableTest, PullingTheCableDropsOnlyCableDevices) {
    table.heard(announcement("a"), cable, "me", t0);
    table.heard(announcement("b"), wifi, "me", t0);
    table.drop(Link::cable);
    EXPECT_EQ(table.find("a"), nullptr);
    EXPECT_NE(table.find("b"), nullptr);
}

TEST_F(PeerTableTest, TypedAddressesKeepTheNewestFirstWithoutRepeats) {
    for (int i = 0; i < 10; ++i) table.typed("10.0.0." + std::to_string(i));
    table.typed("10.0.0.5");
    ASSERT_EQ(table.typed().size(), Limits::manualAddresses);
    EXPECT_EQ(table.typed().front(), "10.0.0.5");
    EXPECT_EQ(table.typed()[1], "10.0.0.9");
    EXPECT_EQ(std::count(table.typed().begin(), table.typed().end(), "10.0.0.5"), 1);
}

}  // namespace

// Small files read ahead on helper threads: what the sender takes is what
// each item holds, in its order, with each failure at its own item, and no
// more than the window is ever read ahead of the sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "transfer/ReadAhead.h"

namespace {

using Transfer::ReadAhead;

Bytes content(std::size_t index) { return Bytes(index % 50 + 1, static_cast<std::uint8_t>(index)); }

TEST(ReadAhead, ItemsComeInOrderWithFailuresAtTheirOwnItem) {
    const std::size_t count = 10 * ReadAhead::batch + 3;
    const std::size_t failing = 4 * ReadAhead::batch + 5;
    auto wanted = [](std::size_t i) { return i % 7 != 0; };
    std::promise<void> failed;
    ReadAhead ahead(2, count, wanted, [&](std::size_t i) {
        if (i == failing) {
            failed.set_value();
            throw std::runtime_error("gone");
        }
        return content(i);
    });
    EXPECT_EQ(ahead.take(0), std::nullopt);  // before the first item
    for (std::size_t i = 2; i < count; ++i) {
        // The failing item is read ahead before its batch is taken.
        if (i == failing - 5) failed.get_future().wait();
        if (i == failing) {
            EXPECT_THROW(ahead.take(i), std::runtime_error);
            continue;
        }
        std::optional<Bytes> got = ahead.take(i);
        if (!wanted(i)) {
            EXPECT_EQ(got, std::nullopt) << i;
        } else if (got) {
            EXPECT_EQ(*got, content(i)) << i;
        }
    }
    EXPECT_EQ(ahead.take(count), std::nullopt);
}

// Skipping ahead never hands out another item's bytes, and an item taken
// once is not handed out twice.
TEST(ReadAhead, SkippingAheadGivesOnlyTheItemAsked) {
    ReadAhead ahead(
        0, 20 * ReadAhead::batch, [](std::size_t) { return true; }, content);
    for (std::size_t i :
         {std::size_t{0}, std::size_t{1}, 3 * ReadAhead::batch + 4, 9 * ReadAhead::batch, 19 * ReadAhead::batch + 15}) {
        std::optional<Bytes> got = ahead.take(i);
        if (got) {
            EXPECT_EQ(*got, content(i)) << i;
        }
        EXPECT_EQ(ahead.take(i), std::nullopt) << i;
    }
}

TEST(ReadAhead, NeverReadsMoreThanTheWindowAheadOfTheSender) {
    std::atomic<std::size_t> furthest = 0;
    ReadAhead ahead(
        0, 100 * ReadAhead::batch, [](std::size_t) { return true; },
        [&](std::size_t i) {
            std::size_t seen = furthest.load();
            while (i > seen && !furthest.compare_exchange_weak(seen, i)) {
            }
            return content(i);
        });
    ahead.take(0);
    // Time for helpers that ignored the window to run far past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(furthest.load(), ReadAhead::window * ReadAhead::batch);
    EXPECT_GE(furthest.load(), ReadAhead::batch);  // it did read ahead
}

}  // namespace

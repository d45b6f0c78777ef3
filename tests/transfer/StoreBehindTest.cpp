// Small files stored on helper threads: what comes back is in the order the
// files were handed over, with each failure at its own file, and no more
// than `pending` files are ever held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "transfer/StoreBehind.h"

namespace {

using Transfer::StoreBehind;

Message frame(std::size_t index) {
    Bytes plaintext{static_cast<uint8_t>(Frame::data), 0, 0, 0, 0, static_cast<uint8_t>(index)};
    return Message(Frame::data, plaintext);
}

TEST(StoreBehind, ResultsComeInOrderWithFailuresAtTheirOwnFile) {
    StoreBehind store([](std::size_t index, ByteView bytes) -> std::optional<Landed> {
        if (index == 7) throw std::runtime_error("disk full");
        if (index == 9) return std::nullopt;
        // Later files finish first now and then.
        if (index % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return Landed{"file" + std::to_string(bytes[0]), {}};
    });
    ASSERT_TRUE(store.running());
    std::vector<StoreBehind::Stored> all;
    for (std::size_t i = 0; i < 20; ++i) {
        store.put(i, frame(i));
        for (auto& one : store.collect(StoreBehind::Wait::no)) all.push_back(std::move(one));
    }
    for (auto& one : store.collect(StoreBehind::Wait::forAll)) all.push_back(std::move(one));
    ASSERT_EQ(all.size(), 20u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].index, i);
        EXPECT_EQ(all[i].failure != nullptr, i == 7) << i;
        if (i != 7 && i != 9) {
            EXPECT_EQ(all[i].where->location, "file" + std::to_string(i));
        }
        EXPECT_EQ(all[i].message->payload().subspan(4)[0], i);
    }
    EXPECT_FALSE(all[9].where);
}

// Files, or their bytes: a helper stuck on its file holds up the next one.
TEST(StoreBehind, HoldsNoMoreThanItsPendingFilesOrBytes) {
    for (bool large : {false, true}) {
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        StoreBehind store([open](std::size_t, ByteView) -> std::optional<Landed> {
            open.wait();
            return Landed{"stored", {}};
        });
        auto file = [&](std::size_t index) {
            if (!large) return frame(index);
            Bytes plaintext(5 + StoreBehind::pendingBytes / 8, 0);
            plaintext[0] = static_cast<uint8_t>(Frame::data);
            return Message(Frame::data, plaintext);
        };
        const std::size_t fit = large ? 8 : StoreBehind::pending;
        for (std::size_t i = 0; i < fit - (large ? 1 : 0); ++i) store.put(i, file(i));
        std::atomic<bool> handed = false;
        std::thread one_more([&] {
            store.put(fit, file(fit));
            handed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(handed.load()) << (large ? "bytes" : "files");  // waits while every helper is stuck
        gate.set_value();
        one_more.join();
        EXPECT_TRUE(handed.load());
        EXPECT_EQ(store.collect(StoreBehind::Wait::forAll).size(), fit - (large ? 1 : 0) + 1);
    }
}

// Files are handed to sleeping helpers a few at a time; the rest go when
// the caller says so, or waits for them.
TEST(StoreBehind, FilesShortOfAHandOverAreStoredWhenHandedOverOrAwaited) {
    for (bool handOver : {true, false}) {
        std::atomic<std::size_t> stored = 0;
        StoreBehind store([&](std::size_t, ByteView) -> std::optional<Landed> {
            ++stored;
            return Landed{"stored", {}};
        });
        const std::size_t count = StoreBehind::handOverAt - 1;
        for (std::size_t i = 0; i < count; ++i) store.put(i, frame(i));
        if (handOver) {
            store.handOver();
            for (int i = 0; i < 500 && stored < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(stored.load(), count);
        }
        EXPECT_EQ(store.collect(StoreBehind::Wait::forAll).size(), count);
    }
}

}  // namespace

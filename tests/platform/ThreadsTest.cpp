#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "platform/Helpers.h"
#include "platform/MainQueue.h"
#include "platform/Threads.h"

namespace {

// A detached thread counts until its work, and what the work held, are gone:
// awaitDetached waits for exactly that, and no longer than its limit.
TEST(Threads, AwaitDetachedWaitsForTheWorkAndWhatItHeld) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    ASSERT_TRUE(Threads::startDetached([opened, held = std::move(held)] { opened.wait(); }));
    EXPECT_FALSE(Threads::awaitDetached(std::chrono::milliseconds(50)));
    EXPECT_FALSE(watch.expired());
    gate.set_value();
    EXPECT_TRUE(Threads::awaitDetached(std::chrono::seconds(10)));
    EXPECT_TRUE(watch.expired());
}

// However many an owner asks for, at most `most` helpers run, and join
// returns only once each one's work has.
TEST(Helpers, AtMostAFewRunAndJoinWaitsForThem) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> finished{0};
    Helpers helpers;
    EXPECT_EQ(helpers.fill([&] {
        opened.wait();
        ++finished;
    }),
              Helpers::most);
    EXPECT_FALSE(helpers.start([] {}));
    EXPECT_EQ(finished, 0);
    gate.set_value();
    helpers.join();
    EXPECT_EQ(finished, static_cast<int>(Helpers::most));
    EXPECT_EQ(helpers.count(), 0u);
    EXPECT_TRUE(helpers.start([] {}));
}

// Work in stretches covers every item once, whatever the count.
TEST(Threads, StretchesCoverEveryItemOnce) {
    for (std::size_t count :
         {std::size_t{0}, std::size_t{1}, Threads::sharedFrom - 1, Threads::sharedFrom, std::size_t{1001}}) {
        std::vector<std::atomic<int>> seen(count);
        Threads::inStretches(count, [&](std::size_t stretch, std::size_t begin, std::size_t end) {
            EXPECT_LT(stretch, Threads::stretches);
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << count << " " << i;
    }
}

TEST(MainQueueDeathTest, MainThreadOnlyCodeStopsWhenAWorkerReachesIt) {
    MainQueue::assertMainThread();
    EXPECT_DEATH(std::thread([] { MainQueue::assertMainThread(); }).join(), "called off the main thread");
}

// A wait that only posted work can end sleeps until that work comes: it asks
// once per posted task, not on a clock of its own, and still ends at its limit.
TEST(MainQueue, AWokenWaitAsksOnlyWhenWorkArrives) {
    MainQueue::adoptCurrentThread();
    int asked = 0;
    EXPECT_FALSE(MainQueue::runUntilWoken(
        [&] {
            ++asked;
            return false;
        },
        std::chrono::milliseconds(300)));
    EXPECT_LE(asked, 3) << "it woke to look while nothing happened";

    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) MainQueue::post([&] { ++posted; });
    });
    asked = 0;
    EXPECT_TRUE(MainQueue::runUntilWoken(
        [&] {
            ++asked;
            return posted == 3;
        },
        std::chrono::seconds(30)));
    poster.join();
    EXPECT_LE(asked, 4);
}

}  // namespace

/*
 * Drives the receiving end of a transfer frame by frame and checks what it answers, stores and
 * reports. A ScriptedSender makes an offer, waits for the answer, sends data and end frames by
 * file index and closes with done; the outcome is then read from result, or from receiverError
 * after a refusal. The TestReceiver carries the settings and counters of a test. Part files and
 * settings have to be in place before the offer, because the answer depends on them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Support.h"
#include "transfer/StoreBehind.h"

namespace {

struct ReceiveTest : ::testing::Test {
    // Declared before the receiver, which is built on its path and must be destroyed before the
    // folder goes.
    Sandbox dir;
    TestReceiver receiver{dir.path};

    // Gives the path the receiver will look under for such an offer. Name, size and mtime must
    // equal those offered, or a part planted here is not found.
    fs::path partOf(const ScriptedSender& sender, const std::string& name, std::int64_t size, std::int64_t mtime = 0) {
        return receiver.partsFolder() / Transfer::partName(sender.me.id(), name, size, mtime);
    }
};

TEST_F(ReceiveTest, FileCountMustBeOneToFiveThousand) {
    // The two counts just outside the allowed range; 5000 itself is accepted below.
    for (size_t count : {size_t{0}, size_t{5001}}) {
        ScriptedSender sender(receiver);
        Json files = Json::array();
        for (size_t i = 0; i < count; ++i) files.push_back(fileEntry("f" + std::to_string(i), 0));
        sender.tryTo([&] { sender.offer(files); });
        EXPECT_EQ(sender.receiverError(), "Неверное предложение") << count;
    }
    ScriptedSender sender(receiver);
    Json files = Json::array();
    for (size_t i = 0; i < 5000; ++i) files.push_back(fileEntry("f" + std::to_string(i), 0));
    sender.offer(files);
    auto accept = sender.answer();
    ASSERT_TRUE(accept);
    // The answer carries one offset for each offered file, even when the files are empty.
    EXPECT_EQ((*accept)["offsets"].size(), 5000u);
}

TEST_F(ReceiveTest, MalformedOffersAreRefused) {
    ScriptedSender first(receiver);
    first.channel->send(
        Frame::offer, json(Json{{"from", first.channel->from(first.me)}, {"files", Json::array({fileEntry("a", 1)})}}));
    EXPECT_EQ(first.receiverError(), "Неверное предложение");  // no batch

    ScriptedSender second(receiver);
    second.tryTo([&] { second.offer(Json::array({"a"})); });
    EXPECT_EQ(second.receiverError(), "Неверное предложение");

    ScriptedSender third(receiver);
    // A data frame where the offer should come is refused like a malformed offer.
    third.channel->send(Frame::data, indexPayload(0));
    EXPECT_EQ(third.receiverError(), "Неверное предложение");

    // A batch id is a UUID: a megabyte of one is no offer, and nothing of it is kept.
    ScriptedSender huge(receiver);
    huge.tryTo(
        [&] { huge.offer(Json::array({fileEntry("a", 1)}), false, std::string(Transfer::maxBatchLength + 1, 'B')); });
    EXPECT_EQ(huge.receiverError(), "Неверное предложение");
    ScriptedSender longest(receiver);
    // The limit is inclusive: a batch id of exactly maxBatchLength is accepted, one character more
    // is not.
    longest.offer(Json::array({fileEntry("a", 1)}), false, std::string(Transfer::maxBatchLength, 'B'));
    EXPECT_TRUE(longest.answer());

    ScriptedSender forged(receiver);
    Json block = forged.channel->from(forged.me);
    // The rest of the block still belongs to the sender's identity, so only the id is false. This
    // gets a message of its own, unlike an offer that cannot be read.
    block["id"] = "0000000000000000";
    forged.channel->send(Frame::offer,
                         json(Json{{"from", block}, {"batch", "B"}, {"files", Json::array({fileEntry("a", 1)})}}));
    EXPECT_EQ(forged.receiverError(), "Устройство не подтвердило себя");
}

TEST_F(ReceiveTest, TextIsOneFileOfAtMostOneMebibyte) {
    {
        ScriptedSender sender(receiver);
        // Exactly 1 MiB, the largest text accepted; the last argument marks the offer as a text.
        sender.offer(Json::array({fileEntry("t", 1048576)}), true);
        ASSERT_TRUE(sender.answer());
    }
    // One byte over the limit, and two files of one byte each. The second is tiny, yet gets the
    // same message, because a text must be a single file.
    for (Json files : {Json::array({fileEntry("t", 1048577)}), Json::array({fileEntry("t", 1), fileEntry("u", 1)})}) {
        ScriptedSender sender(receiver);
        sender.offer(files, true);
        EXPECT_EQ(sender.receiverError(), "Слишком большой текст");
    }
}

TEST_F(ReceiveTest, OfferReachesTheReceiverCleanedAndClamped) {
    ScriptedSender sender(receiver);
    receiver.answer = false;
    // Covers both ends of the size range: -5 becomes 0 and 1e300 becomes maxFileSize. A name that
    // is a number counts as no name and ends up as "файл", while the mtime of 77 passes through
    // unchanged.
    sender.offer(Json::array({fileEntry("../../etc/passwd", -5, 77), Json{{"name", 5}, {"size", 1e300}}}));
    EXPECT_FALSE(sender.answer());  // declined: reject
    // A declined offer is an ordinary outcome: the result is empty, and get does not throw.
    EXPECT_FALSE(sender.result.get().has_value());
    const Offer& offer = receiver.lastOffer;
    ASSERT_EQ(offer.files.size(), 2u);
    EXPECT_EQ(offer.files[0].name, "passwd");
    EXPECT_EQ(offer.files[0].size, 0);
    EXPECT_EQ(offer.files[0].mtime, 77);
    EXPECT_EQ(offer.files[1].name, "файл");
    EXPECT_EQ(offer.files[1].size, Transfer::maxFileSize);
    EXPECT_EQ(offer.from.id, sender.me.id());
    // Both ends must show the same code for the same connection.
    EXPECT_EQ(offer.code, sender.channel->code());
    EXPECT_EQ(offer.batch, "B");
}

TEST_F(ReceiveTest, OffsetsComeFromPartFilesThatFitTheOffer) {
    ScriptedSender sender(receiver);
    fs::create_directories(receiver.partsFolder());
    Bytes source = pattern(200, 1);
    // With 300 bytes for a file of 200, this part cannot be a beginning of it, so its offset is 0.
    // The other part holds 150 of 200 and is continued from there.
    writeFile(partOf(sender, "long", 200), pattern(300, 9));
    writeFile(partOf(sender, "half", 200), Bytes(source.begin(), source.begin() + 150));
    sender.offer(Json::array({fileEntry("long", 200), fileEntry("half", 200)}));
    auto accept = sender.answer();
    ASSERT_TRUE(accept);
    EXPECT_EQ((*accept)["offsets"], Json::array({0, 150}));
    sender.data(0, source);
    sender.end(0);
    // Sends only the 50 bytes that are missing; together with the planted 150 they must give the
    // source again.
    sender.data(1, ByteView(source).subspan(150));
    sender.end(1);
    EXPECT_TRUE(sender.done());
    auto received = sender.result.get();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->saved.size(), 2u);
    EXPECT_EQ(readFile(received->saved[0].location), source);  // the 300 stale bytes were cut away
    EXPECT_EQ(readFile(received->saved[1].location), source);
}

TEST_F(ReceiveTest, APartThatLostItsBytesIsNotFilledWithZeros) {
    // Another connection of the batch may commit (move away) the part after
    // this one counted its bytes.
    ScriptedSender sender(receiver);
    fs::create_directories(receiver.partsFolder());
    writeFile(partOf(sender, "a", 200), Bytes(150, 7));
    sender.offer(Json::array({fileEntry("a", 200)}));
    ASSERT_TRUE(sender.answer());
    // Removed between the answer and the first data. Writing the 50 bytes at offset 150 of a fresh
    // file would give the right size with 150 zeros in front, so the receiver has to notice the
    // loss.
    fs::remove(partOf(sender, "a", 200));
    sender.tryTo([&] {
        sender.data(0, Bytes(50, 7));
        sender.end(0);
        sender.done();
    });
    EXPECT_EQ(sender.receiverError(), "Часть файла «a» пропала");
    EXPECT_EQ(receiver.commits, 0);
}

TEST_F(ReceiveTest, AFileCommittedEarlierIsNotReceivedAgain) {
    Saved earlier{"old.txt", "/somewhere/old.txt"};
    {
        ScriptedSender sender(receiver);
        Json files = Json::array({fileEntry("old.txt", 7), fileEntry("new.txt", 3)});
        // Must come before the offer, which is matched against what is remembered for the same
        // sender and files.
        receiver.remember(sender.expected(files), 0, earlier, {});
        sender.offer(files);
        auto accept = sender.answer();
        ASSERT_TRUE(accept);
        // An offset equal to the full size, 7, tells the sender that nothing is left to send, so
        // file 0 is ended below without any data.
        EXPECT_EQ((*accept)["offsets"], Json::array({7, 0}));
        sender.end(0);
        sender.data(1, Bytes{1, 2, 3});
        sender.end(1);
        EXPECT_TRUE(sender.done());
        auto received = sender.result.get();
        ASSERT_TRUE(received);
        ASSERT_EQ(received->saved.size(), 2u);
        EXPECT_EQ(received->saved[0], earlier);
        // Only new.txt was committed in this call; the first entry of the result is the remembered
        // one.
        EXPECT_EQ(receiver.commits, 1);
    }
    ScriptedSender again(receiver);
    Json files = Json::array({fileEntry("old.txt", 7), fileEntry("new.txt", 3)});
    receiver.remember(again.expected(files), 0, earlier, {});
    again.offer(files);
    ASSERT_TRUE(again.answer());
    // Even a single byte for a file that is already there ends the call.
    again.tryTo([&] { again.data(0, Bytes{1}); });
    EXPECT_EQ(again.receiverError(), "Файл уже получен");
}

TEST_F(ReceiveTest, ProtocolViolationsEndTheCallWithTheirMessage) {
    struct Case {
        const char* expected;
        std::function<void(ScriptedSender&)> frames;
    };
    // File 0 has 5 bytes and file 1 has none, so index 2 does not exist, 4 + 2 bytes are too many,
    // and 4 are too few at the end. Ending file 1 twice is a wrong index as well, and done with
    // file 0 still open means files are missing. A who frame in the middle counts as the sender
    // cancelling.
    const std::vector<Case> cases = {
        {"Повреждённые данные",
         [](ScriptedSender& s) {
             s.channel->send(Frame::data, Bytes{0, 0, 0});
         }},
        {"Неверный номер файла", [](ScriptedSender& s) { s.data(2, Bytes{1}); }},
        {"Неверный номер файла",
         [](ScriptedSender& s) {
             s.end(1);
             s.end(1);
         }},
        {"Файл больше заявленного",
         [](ScriptedSender& s) {
             s.data(0, Bytes(4, 1));
             s.data(0, Bytes(2, 1));
         }},
        {"Файл получен не полностью",
         [](ScriptedSender& s) {
             s.data(0, Bytes(4, 1));
             s.end(0);
         }},
        {"Получены не все файлы",
         [](ScriptedSender& s) {
             s.end(1);
             s.done();
         }},
        {"Отменено отправителем", [](ScriptedSender& s) { s.channel->send(Frame::who); }},
    };
    for (const Case& c : cases) {
        ScriptedSender sender(receiver);
        // The empty file can be ended without data, which lets a case finish one file and leave
        // the other open.
        sender.offer(Json::array({fileEntry("a", 5), fileEntry("empty", 0)}), false,
                     std::string("batch ") + c.expected);
        ASSERT_TRUE(sender.answer());
        sender.tryTo([&] { c.frames(sender); });
        EXPECT_EQ(sender.receiverError(), c.expected);
    }
}

TEST_F(ReceiveTest, TooLittleSpaceRejectsThenFails) {
    receiver.free = std::optional<std::int64_t>(10);
    ScriptedSender sender(receiver);
    sender.offer(Json::array({fileEntry("a", 11)}));
    // The sender first gets a plain refusal; the reason follows as the receiver's error.
    EXPECT_FALSE(sender.answer());
    EXPECT_EQ(sender.receiverError(), "Не хватает места на диске");
}

TEST_F(ReceiveTest, SpaceCheckCountsHeldBytesAndIsSkippedWhenUnknown) {
    // The part holds 6 of 11 bytes, so 5 are needed and 5 free is just enough. No value means the
    // space is unknown, and 0 is treated the same way, since it would otherwise refuse the offer.
    for (std::optional<std::int64_t> free :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0), std::optional<std::int64_t>(5)}) {
        receiver.free = free;
        ScriptedSender sender(receiver);
        fs::create_directories(receiver.partsFolder());
        writeFile(partOf(sender, "a", 11), Bytes(6, 0));
        sender.offer(Json::array({fileEntry("a", 11)}));
        EXPECT_TRUE(sender.answer());
    }
}

TEST_F(ReceiveTest, AnAlreadyAcceptedBatchIsNotAskedAgain) {
    for (int round = 0; round < 2; ++round) {
        ScriptedSender sender(receiver);
        // The id follows from the key, so both rounds come from one sender, with the same batch
        // and the same file. A difference in any of these would make it a new offer.
        sender.me = Identity{receiver.identity().key, "один", "mac"};  // same sender both times
        sender.offer(Json::array({fileEntry("a", 1)}));
        ASSERT_TRUE(sender.answer());
    }
    EXPECT_EQ(receiver.asks, 1);
}

TEST_F(ReceiveTest, ACancelledFlagEndsTheCallBeforeAnyHandshake) {
    auto flag = std::make_shared<CancelFlag>();
    flag->cancel();
    auto [mine, theirs] = memoryStreamPair();
    // The stream is captured by name because a structured binding cannot be captured by default
    // before C++20.
    EXPECT_EQ(errorOf([&, theirs = theirs] { Transfer::receive(theirs, receiver, flag, nullptr); }), "Отменено");
    EXPECT_EQ(mine->written(), 0u);
    // The write fails because receive closed the stream on its way out, though it never used it.
    EXPECT_THROW(mine->write(Bytes{1}), ZintError);
}

// Small files go to the helpers a few at a time; those still waiting for a
// hand-over are handed over as soon as a large file's bytes come instead,
// not left unwritten until the large file and the batch end.
TEST_F(ReceiveTest, SmallFilesBeforeALargeOneAreStoredWhileItArrives) {
    receiver.storesWhole = true;
    auto storedReach = [&](int count) {
        // Commits are made on helper threads, so the count is read under the mutex and polled for
        // up to 500 times 10 ms, about five seconds.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(receiver.mutex);
                if (receiver.commits >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    const auto small = static_cast<uint32_t>(Transfer::StoreBehind::worthFrom);
    // One file fewer than makes a hand-over, so the first run of small files stays waiting until
    // something else pushes it on.
    const uint32_t first = Transfer::StoreBehind::handOverAt - 1;
    ScriptedSender sender(receiver);
    Json files = Json::array();
    for (uint32_t i = 0; i < small; ++i) files.push_back(fileEntry("small" + std::to_string(i), 1));
    // Added last, so its index equals small.
    files.push_back(fileEntry("large", 10));
    sender.offer(files);
    ASSERT_TRUE(sender.answer());
    // The helpers are asleep when the first small files come, too few to
    // wake one by themselves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto sendSmall = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) {
            sender.data(i, Bytes{static_cast<uint8_t>(i)});
            sender.end(i);
        }
    };
    sendSmall(0, first);
    // Only half of the large file is sent. It cannot be committed yet, so the commits awaited next
    // can come only from the small files.
    sender.data(small, Bytes(5, 7));
    EXPECT_TRUE(storedReach(static_cast<int>(first)));
    sender.data(small, Bytes(5, 7));
    sender.end(small);
    sendSmall(first, small);
    EXPECT_TRUE(sender.done());
    ASSERT_TRUE(sender.result.get());
    // Each small file holds its own index as its one byte, so a mix-up between files on the
    // helpers would show here.
    EXPECT_EQ(readFile(receiver.saveFolder / "small3"), Bytes{3});
    EXPECT_EQ(readFile(receiver.saveFolder / "large"), Bytes(10, 7));
}

}  // namespace

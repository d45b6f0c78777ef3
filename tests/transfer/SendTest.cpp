/*
 * Runs Transfer::send and Transfer::identify against a peer on another thread and checks the bytes
 * that cross the link, the callbacks and the error that ends the call. Where a test chooses the
 * offsets or inspects the offer, a scripted peer speaks frames through Channel; where a transfer
 * is cancelled midway, a real Transfer::receive stands opposite. The two sides meet over an
 * in-memory pair or loopback sockets. The peer runs under std::async and records into plain fields
 * without a lock, so a test waits on its future before reading them. Tests of failing connections
 * need no peer: their connect callback throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "Support.h"
#include "support/FdStream.h"

namespace {

using namespace std::chrono_literals;

// The test plays the receiving device: it accepts with chosen offsets and
// records what the sender streams.
struct ScriptedReceiver {
    Identity me = makeIdentity("Приёмник");
    // Keyed by file index. A file for which no data frame came has no entry, so test for that with
    // count(), as operator[] would create an empty one.
    std::map<uint32_t, Bytes> bytes;
    // File indexes in the order their end frames came, including files that had nothing left to
    // send.
    std::vector<uint32_t> ends;
    Json offer;
    // The offer's payload as it came, kept beside the parsed form because parsing loses spacing
    // and escaping.
    Bytes offerBytes;

    // Plays one session in a fixed order: offer in, accept out, file frames until done, ack out.
    // `offsets` goes into the accept unchecked, so a test can pass a short array or something that
    // is no array. A channel error leaves through here and reaches the test at the future's get().
    void serve(const StreamPtr& stream, const Json& offsets) {
        Channel channel(stream, Channel::Role::receiver);
        Message offered = channel.receive();
        EXPECT_EQ(offered.frame, Frame::offer);
        offer = object(offered.payload());
        offerBytes.assign(offered.payload().begin(), offered.payload().end());
        channel.send(Frame::accept, json(Json{{"from", channel.from(me)}, {"offsets", offsets}}));
        for (;;) {
            Message message = channel.receive();
            if (message.frame == Frame::done) break;
            // A file frame starts with the file's index as four big-endian bytes, and what follows
            // is content. A payload of 00 00 00 01 41 that is not an end frame appends the byte
            // 0x41 to file 1.
            uint32_t index = uint32BE(message.payload(), 0);
            if (message.frame == Frame::end) ends.push_back(index);
            else bytes[index].insert(bytes[index].end(), message.payload().begin() + 4, message.payload().end());
        }
        channel.send(Frame::ack);
    }
};

// Source files on disk with their contents kept in memory. `list` and `contents` grow together, so
// one index means the same file in both, and in the frames of a batch sent from `list`.
struct Files {
    Sandbox dir;
    std::vector<OutFile> list;
    std::vector<Bytes> contents;
    void add(const std::string& name, size_t size) {
        // The index seeds the pattern, so files of equal size hold different bytes and a mix-up
        // between them shows.
        Bytes bytes = pattern(size, static_cast<uint32_t>(list.size()));
        // The path comes from the index, not from `name`, so an offered name may hold characters a
        // file system would refuse.
        fs::path path = dir.path / ("src" + std::to_string(list.size()));
        writeFile(path, bytes);
        list.push_back(OutFile{path, name, static_cast<std::int64_t>(size), 0});
        contents.push_back(bytes);
    }
};

// Three files of 10 bytes are answered with offsets 5, -3 and 999999, which must act as 5, 0 and
// 10: half of the first file is sent, the whole second and nothing of the third.
TEST(Send, StartsEachFileAtTheClampedOffset) {
    Files files;
    for (auto name : {"a", "b", "c"}) files.add(name, 10);
    ScriptedReceiver receiver;
    auto [mine, theirs] = memoryStreamPair();
    // The init-capture gives the thread its own handle on the stream, while the rest is captured
    // by reference and must outlive the thread.
    auto served = std::async(std::launch::async, [&, theirs = theirs] {
        receiver.serve(theirs, Json::array({5, -3, 999999}));
    });
    std::vector<std::int64_t> dones;
    std::vector<std::pair<bool, std::string>> statuses;
    std::vector<std::int64_t> held;
    Transfer::send({
        .files = files.list,
        .me = makeIdentity(),
        .connect = [&, mine = mine] { return StreamPtr(mine); },
        .status =
            [&](bool waiting, const std::string& code, std::int64_t from) {
                statuses.emplace_back(waiting, code);
                held.push_back(from);
            },
        .progress =
            [&](std::int64_t done, std::int64_t total, const std::string&) {
                dones.push_back(done);
                EXPECT_EQ(total, 30);
            },
    });
    served.get();
    EXPECT_EQ(receiver.bytes[0], Bytes(files.contents[0].begin() + 5, files.contents[0].end()));
    EXPECT_EQ(receiver.bytes[1], files.contents[1]);
    // No data frame at all for the file held whole, yet its end frame is still expected below.
    EXPECT_EQ(receiver.bytes.count(2), 0u);
    EXPECT_EQ(receiver.ends, (std::vector<uint32_t>{0, 1, 2}));
    // The first report is 5 held + 5 sent = 10, and the second file's 10 bytes make 20. The third
    // file sends no data, so no report of 30 follows.
    EXPECT_EQ(dones, (std::vector<std::int64_t>{10, 20}));  // 15 bytes in frames; file 3 counts when offered whole
    // One report while waiting for the answer and one after it, both with the same four-character
    // code.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0].first);
    EXPECT_FALSE(statuses[1].first);
    EXPECT_EQ(statuses[0].second, statuses[1].second);
    EXPECT_EQ(statuses[0].second.size(), 4u);
    // What the receiver already holds, clamped as it is sent: 5 + 0 + 10.
    EXPECT_EQ(held, (std::vector<std::int64_t>{0, 15}));
}

// A short array counts as 0 for the files it leaves out, but one entry that is not a number voids
// the whole array.
TEST(Send, OffsetsThatAreShortOrNotNumbersStartAtZero) {
    for (const Json& offsets : {Json::array({4}), Json::array({4, "x"}), Json("nope")}) {
        Files files;
        files.add("a", 10);
        files.add("b", 10);
        ScriptedReceiver receiver;
        auto [mine, theirs] = memoryStreamPair();
        auto served = std::async(std::launch::async, [&, theirs = theirs] { receiver.serve(theirs, offsets); });
        Transfer::send(
            {.files = files.list, .me = makeIdentity(), .connect = [mine = mine] { return StreamPtr(mine); }});
        served.get();
        // Only the one-element array keeps its 4, leaving 10 - 4 = 6 bytes of the first file. For
        // {4, "x"} the first file is sent in full although its own entry is a number.
        size_t skipped = offsets.is_array() && offsets.size() == 1 ? 4 : 0;
        EXPECT_EQ(receiver.bytes[0].size(), 10 - skipped) << offsets.dump();
        EXPECT_EQ(receiver.bytes[1].size(), 10u) << offsets.dump();
    }
}

// The caller learns who took the batch from the accept's signed identity,
// and a batch offered again keeps the id the receiver knows it by.
TEST(Send, TellsWhoAcceptedAndOffersTheBatchIdGiven) {
    for (std::string batch : {"", "5f0c2a4e-0000-4000-8000-000000000001"}) {
        Files files;
        files.add("a", 3);
        ScriptedReceiver receiver;
        auto [mine, theirs] = memoryStreamPair();
        auto served = std::async(std::launch::async, [&, theirs = theirs] { receiver.serve(theirs, Json::array()); });
        std::vector<Peer> accepted;
        Transfer::send({
            .files = files.list,
            .me = makeIdentity(),
            .connect = [mine = mine] { return StreamPtr(mine); },
            .accepted = [&](const Peer& peer) { accepted.push_back(peer); },
            .batch = batch,
        });
        served.get();
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(accepted[0].id, receiver.me.id());
        EXPECT_EQ(accepted[0].name, "Приёмник");
        std::string offered = receiver.offer.value("batch", "");
        // Without a given id the sender makes one itself, 36 characters long like a UUID in text
        // form.
        if (batch.empty()) EXPECT_EQ(offered.size(), 36u);
        else EXPECT_EQ(offered, batch);
    }
}

// The offer is written byte for byte as the JSON writer writes its value:
// keys in order, names escaped alike, any integer.
TEST(Send, TheOfferIsWhatTheJsonWriterWouldWrite) {
    Files files;
    // Names that need no escaping, quotes and backslashes, control characters, non-ASCII text and
    // a name that looks like JSON itself, paired with times that reach both ends of the 64-bit
    // range.
    const std::vector<std::pair<std::string, std::int64_t>> kinds = {
        {"plain.txt", 0},
        {" !#$%&'()*+,-./:;<=>?@[]^_`{|}~.txt", 1},
        {"кавычки \"и\" \\ черта.txt", -1700000000},
        {std::string("\b\f\n\r\t\x01\x1f\x7f", 8) + "ё", std::numeric_limits<std::int64_t>::min()},
        {"{\"name\":1}", std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& [name, mtime] : kinds) {
        files.add(name, 2);
        files.list.back().mtime = mtime;
    }
    ScriptedReceiver receiver;
    auto [mine, theirs] = memoryStreamPair();
    auto served = std::async(std::launch::async, [&, theirs = theirs] { receiver.serve(theirs, Json::array()); });
    Transfer::send({.files = files.list, .me = makeIdentity(), .connect = [mine = mine] { return StreamPtr(mine); }});
    served.get();
    // Parsing the offer and writing it again must give back the same bytes, so key order, spacing
    // and escapes all have to match the writer's.
    EXPECT_EQ(receiver.offerBytes, json(receiver.offer));
    ASSERT_EQ(receiver.offer["files"].size(), kinds.size());
    // The comparison above sets the offer only against itself and would pass with a wrong name or
    // time, so the values are checked against the input too.
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(receiver.offer["files"][i],
                  (Json{{"name", kinds[i].first}, {"size", 2}, {"mtime", kinds[i].second}}));
    }
    EXPECT_EQ(receiver.offer["text"], false);
}

// The first attempt is not a retry: a budget of 2 gives 3 connects with 2 pauses between them, and
// a budget of 0 gives one connect and no pause. A pause is the status call with `waiting` true and
// an empty code. The connect number in the message proves that the last error is the one thrown.
TEST(Send, RetriesUntilTheBudgetIsSpentThenThrowsTheLastError) {
    for (int retries : {0, 2}) {
        int connects = 0;
        int waits = 0;
        std::string error = errorOf([&] {
            Transfer::send({
                .me = makeIdentity(),
                .connect = [&]() -> StreamPtr { throw ZintError("нет связи " + std::to_string(++connects)); },
                .status = [&](bool waiting, const std::string& code,
                              std::int64_t) { waits += waiting && code.empty(); },
                .retries = retries,
                .pauseStep = 0ms,
            });
        });
        EXPECT_EQ(connects, retries + 1);
        EXPECT_EQ(waits, retries);
        EXPECT_EQ(error, "нет связи " + std::to_string(retries + 1));
    }
}

TEST(Send, AnExpectedDeviceThatTurnsOutDifferentFails) {
    Files files;
    files.add("a", 1);
    ScriptedReceiver receiver;
    auto [mine, theirs] = memoryStreamPair();
    // The sender drops out after the accept, so serve may fail; errorOf keeps that from mattering.
    // The future's destructor waits for the thread, so the test can't finish while serve still
    // runs.
    auto served = std::async(std::launch::async,
                             [&, theirs = theirs] { errorOf([&] { receiver.serve(theirs, Json::array()); }); });
    std::string error = errorOf([&, mine = mine] {
        Transfer::send({
            .files = files.list,
            .me = makeIdentity(),
            .expect = "0000000000000000",
            .connect = [mine] { return StreamPtr(mine); },
            .accepted = [](const Peer&) { ADD_FAILURE() << "another device counts as accepted"; },
            .retries = 0,
        });
    });
    EXPECT_EQ(error, "Это уже другое устройство");
}

// Each connect throws, so the send is in its pause between attempts when the cancel comes.
// Cancelled 250 ms into a one-second pause, a send that slept it out would need about 750 ms more
// and miss the 400 ms limit below.
TEST(Send, ACancelDuringThePauseEndsTheCallPromptly) {
    auto flag = std::make_shared<CancelFlag>();
    auto call = std::async(std::launch::async, [&] {
        return errorOf([&] {
            Transfer::send({
                .me = makeIdentity(),
                .connect = []() -> StreamPtr { throw ZintError("нет связи"); },
                .flag = flag,
            });
        });
    });
    std::this_thread::sleep_for(250ms);  // inside the first one-second pause
    auto cancelledAt = std::chrono::steady_clock::now();
    flag->cancel();
    ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
    auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(call.get(), "Отменено");
    // The pause steps are a tenth of a second; the margin is for a busy machine.
    EXPECT_LT(ended - cancelledAt, 400ms);
}

// One large file on its way to a real receiver over a memory pipe, started
// in the background; built once its bytes are moving, so that a test can
// cancel or stop the send mid-batch. Each side's future holds its error.
struct SendUnderWay {
    Sandbox dir;
    TestReceiver receiver{dir.path};
    Files files;
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
    // Set on the sending thread and polled by the constructor, hence atomic.
    std::atomic<bool> moving{false};
    // Assigned on the sending thread, inside connect. Progress comes after connect, so once the
    // constructor has seen `moving` a test can use this future.
    std::future<std::string> served;
    std::future<std::string> call;  // last: the send ends before what it uses goes

    // The lambdas hold `this`, so the object must stay where it was built; the atomic member
    // already rules out copying and moving. The 64 MiB file is large enough that plenty is left to
    // send when the first progress report ends the wait.
    SendUnderWay() {
        files.add("big", 64 << 20);
        call = std::async(std::launch::async, [this] {
            return errorOf([this] {
                Transfer::send({
                    .files = files.list,
                    .me = makeIdentity(),
                    .connect =
                        [this] {
                            auto [mine, theirs] = memoryStreamPair(64 << 10);
                            served = std::async(std::launch::async, [this, theirs = theirs] {
                                return errorOf([&] {
                                    // The receiver has a flag of its own, so cancelling `flag`
                                    // touches the sender alone and the receiver must learn of it
                                    // through the link.
                                    Transfer::receive(theirs, receiver, std::make_shared<CancelFlag>(), nullptr);
                                });
                            });
                            return StreamPtr(mine);
                        },
                    .flag = flag,
                    .progress = [this](std::int64_t, std::int64_t, const std::string&) { moving = true; },
                });
            });
        });
        while (!moving) std::this_thread::sleep_for(1ms);
    }
};

TEST(Send, ACancelDuringTheTransferEndsTheCallPromptly) {
    SendUnderWay send;
    auto cancelledAt = std::chrono::steady_clock::now();
    send.flag->cancel();
    ASSERT_EQ(send.call.wait_for(2s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
    EXPECT_EQ(send.call.get(), "Отменено");
    // Any error will do here, while the test of a stopped send demands a particular message.
    EXPECT_NE(send.served.get(), "");  // the receiver saw the link go
}

// A flag stopped (not closed) mid-batch lets the sender say so: the receiver
// ends the batch as cancelled by the sender instead of taking it for a lost
// link that may come back.
TEST(Send, AStoppedSendTellsTheReceiverItWasCancelled) {
    SendUnderWay send;
    send.flag->stop();
    ASSERT_EQ(send.call.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(send.call.get(), "Отменено");
    ASSERT_EQ(send.served.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(send.served.get(), "Отменено отправителем");
}

// The receiver's user cancels mid-batch: the sender hears it on the open
// link, over real sockets, and ends at once instead of taking the closed
// link for a lost one and connecting again to be refused. Either way the
// receiver's cancel reaches it: while bytes flow, and once they are all sent.
TEST(Send, AReceiverThatCancelsIsHeardOnTheOpenLink) {
    // With 64 MiB the sender is still writing when the cancel comes; 3000 bytes can already be
    // sent in full, leaving the sender waiting for the final answer.
    for (std::size_t size : {std::size_t{64} << 20, std::size_t{3000}}) {
        Sandbox dir;
        TestReceiver receiver(dir.path);
        Files files;
        files.add("big", size);
        auto receiverFlag = std::make_shared<CancelFlag>();
        int connects = 0;
        std::future<std::string> served;
        auto connect = [&] {
            auto [client, server] = loopbackTcpPair();
            // A second connect would get a link whose far end is closed. It exists to make a
            // mistaken retry visible in `connects`, not to serve one.
            if (connects++ > 0) {
                ::close(server);  // nobody there any more
                return StreamPtr(std::make_shared<FdStream>(client));
            }
            served = std::async(std::launch::async, [&,
                                                     theirs = StreamPtr(std::make_shared<FdStream>(server))]() mutable {
                // The user cancels as the first bytes are held.
                std::string outcome = errorOf([&] {
                    // Stopping the flag from the progress callback ties the cancel to received
                    // bytes instead of to a delay.
                    Transfer::receive(theirs, receiver, receiverFlag,
                                      [&](std::int64_t, std::int64_t, const std::string&) { receiverFlag->stop(); });
                });
                // Lets go of the stream as soon as receive has ended; otherwise the closure could
                // keep it open as long as `served` lives. This is why the lambda is mutable.
                theirs.reset();
                return outcome;
            });
            return StreamPtr(std::make_shared<FdStream>(client));
        };
        std::string error = errorOf(
            [&] { Transfer::send({.files = files.list, .me = makeIdentity(), .connect = connect, .pauseStep = 1ms}); });
        EXPECT_EQ(error, "Получатель отменил приём") << size;
        EXPECT_EQ(connects, 1) << size;
        ASSERT_EQ(served.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(served.get(), "Отменено") << size;
    }
}

// The receiver answers with its identity and returns an empty result: nobody is asked and nothing
// is stored, so its three counters stay at 0.
TEST(Identify, LearnsWhoListensAndLeavesOnlyIdentityAsked) {
    Sandbox dir;
    TestReceiver receiver(dir.path);
    auto [mine, theirs] = memoryStreamPair();
    auto served = std::async(std::launch::async, [&, theirs = theirs] {
        return Transfer::receive(theirs, receiver, std::make_shared<CancelFlag>(), nullptr);
    });
    Peer peer = Transfer::identify(mine, makeIdentity());
    EXPECT_FALSE(served.get().has_value());
    EXPECT_EQ(peer.id, receiver.identity().id());
    EXPECT_EQ(peer.name, "Приёмник");
    EXPECT_EQ(receiver.calls + receiver.asks + receiver.commits, 0);
    EXPECT_THROW(mine->write(Bytes{1}), ZintError);  // closed
}

// The peer answers with a well-formed accept that carries a valid identity, so it is the kind of
// frame that gets refused, not its content.
TEST(Identify, AnythingButMeIsAnUnexpectedAnswerAndTheStreamIsClosed) {
    auto [mine, theirs] = memoryStreamPair();
    auto served = std::async(std::launch::async, [theirs = theirs] {
        Channel channel(theirs, Channel::Role::receiver);
        channel.receive();
        channel.send(Frame::accept, json(Json{{"from", channel.from(makeIdentity())}}));
    });
    // Identify works on a copy of the handle; the test's own `mine` remains to show afterwards
    // that the stream itself was closed.
    EXPECT_EQ(errorOf([&, mine = mine] { Transfer::identify(mine, makeIdentity()); }), "Неожиданный ответ");
    served.get();
    EXPECT_THROW(mine->read(1), ZintError);
}

}  // namespace

/*
 * Checks the small building blocks under the wire code: big-endian numbers, lenient JSON reading,
 * the in-memory stream used by other tests, and the pool of reusable frame buffers. The stream
 * tests work on connected pairs, with a second thread where one side has to wait. The pool is
 * shared state, so its test empties it first and tells reused buffers from fresh ones by marker
 * bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/MemoryStream.h"
#include "wire/Bytes.h"
#include "wire/FrameBuffers.h"
#include "wire/Json.h"
#include "wire/ZintError.h"

TEST(Bytes, BigEndianHelpers) {
    Bytes buffer;
    appendBE(buffer, 1);
    // Always four bytes, the highest first.
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(uint32BE(buffer, 0), 1u);

    Bytes wider{0xAA, 0xBB, 0, 0, 0, 5};
    EXPECT_EQ(uint32BE(wider, 2), 5u);
    // A view into a larger buffer counts from its own first byte.
    EXPECT_EQ(uint32BE(ByteView(wider).subspan(2), 0), 5u);

    appendBE(buffer, 0xDEADBEEF);
    EXPECT_EQ(uint32BE(buffer, 4), 0xDEADBEEFu);
}

TEST(Json, ObjectIsLenient) {
    auto parse = [](std::string_view text) {
        return object(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    // Whatever is not an object at the top level, broken text included, reads as an empty object.
    EXPECT_EQ(parse("[1,2]"), Json::object());
    EXPECT_EQ(parse(""), Json::object());
    EXPECT_EQ(parse("{not json"), Json::object());
    EXPECT_EQ(parse("\"text\""), Json::object());
    EXPECT_EQ(parse(R"({"a":1})")["a"], 1);
}

TEST(Json, CompactAndNeverThrows) {
    Bytes out = json(Json{{"name", "файл"}});
    EXPECT_EQ(std::string(out.begin(), out.end()), "{\"name\":\"файл\"}");
    // Invalid UTF-8 cannot be serialised: an empty buffer, not an exception.
    EXPECT_TRUE(json(Json{{"name", std::string("\xff\xfe")}}).empty());
}

TEST(Json, TypedReads) {
    Json value = Json::parse(R"({"s":"x","i":-5,"u":18446744073709551615,"f":7.9,"b":true,"n":null})");
    EXPECT_EQ(stringAt(value, "s"), "x");
    EXPECT_EQ(stringAt(value, "i"), std::nullopt);
    EXPECT_EQ(integerAt(value, "i"), -5);
    // The value is 2^64 - 1, too large for a signed 64-bit integer, so it is held at the maximum
    // instead of wrapping to -1.
    EXPECT_EQ(integerAt(value, "u"), INT64_MAX);
    // Fractions are cut off, not rounded: 7.9 gives 7.
    EXPECT_EQ(integerAt(value, "f"), 7);
    EXPECT_EQ(integerAt(value, "b"), std::nullopt);
    EXPECT_EQ(integerAt(value, "s"), std::nullopt);
    EXPECT_EQ(booleanAt(value, "b"), true);
    EXPECT_EQ(booleanAt(value, "i"), std::nullopt);
    EXPECT_EQ(valueAt(value, "missing"), nullptr);
    // Looking up a key in something other than an object gives nullptr instead of throwing.
    EXPECT_EQ(valueAt(Json::array(), "s"), nullptr);
}

TEST(MemoryStream, ExactReadsAndZeroRead) {
    auto [a, b] = memoryStreamPair();
    EXPECT_TRUE(b->read(0).empty());
    // The init-capture is needed because C++17 lambdas cannot capture structured bindings
    // directly; it also gives the thread its own reference to the stream.
    std::thread writer([a = a] {
        for (uint8_t i = 0; i < 10; ++i) a->write(Bytes{i});
    });
    EXPECT_EQ(b->read(10), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    writer.join();
}

TEST(MemoryStream, CloseFromAnotherThreadWakesReaderAndWriter) {
    auto [a, b] = memoryStreamPair(maxChunk, 8);
    std::thread closer([b = b] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b->close();
    });
    // Waits on one end until the other is closed by the thread.
    EXPECT_THROW(a->read(1), ZintError);
    closer.join();
    b->close();  // harmless the second time
    EXPECT_THROW(a->write(Bytes(100)), ZintError);
    EXPECT_THROW(b->read(1), ZintError);
}

TEST(MemoryStream, BytesSentBeforeCloseAreStillDelivered) {
    auto [a, b] = memoryStreamPair();
    a->write(Bytes{1, 2, 3});
    a->close();
    // The side that closed can no longer read, while its peer still gets the three bytes sent
    // earlier.
    EXPECT_THROW(a->read(1), ZintError);
    EXPECT_EQ(b->read(2), (Bytes{1, 2}));
    EXPECT_THROW(b->read(2), ZintError);  // one byte left, then the end
    EXPECT_THROW(b->write(Bytes{4}), ZintError);
}

// A large frame buffer given back is filled by a later frame instead of a
// fresh one (which would come cleared); only a few are kept, and none once
// released.
TEST(FrameBuffers, LargeBuffersAreTakenAgainAndFewAreKept) {
    // Earlier tests in the same process may have left buffers behind. Taking as many as can be
    // kept, and dropping them, empties the pool.
    for (std::size_t i = 0; i < FrameBuffers::keptAtMost; ++i)
        FrameBuffers::take(FrameBuffers::keptFrom);  // none kept now
    Bytes first = FrameBuffers::take(1 << 20);
    // Fresh buffers come zeroed, so finding this byte again proves reuse.
    first[0] = 0xAB;
    FrameBuffers::give(std::move(first));
    // A request 100 bytes smaller can use the kept buffer, but must come back with exactly the
    // size asked for.
    Bytes again = FrameBuffers::take((1 << 20) - 100);
    EXPECT_EQ(again[0], 0xAB);
    EXPECT_EQ(again.size(), (1u << 20) - 100);

    std::vector<Bytes> given;
    for (std::size_t i = 0; i < FrameBuffers::keptAtMost + 3; ++i) {
        // All are held at once before any is given back, so these are distinct buffers, three more
        // than the pool keeps.
        given.push_back(FrameBuffers::take(FrameBuffers::keptFrom));
        given.back()[0] = 0xCD;
    }
    for (Bytes& buffer : given) FrameBuffers::give(std::move(buffer));
    std::vector<Bytes> taken;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < FrameBuffers::keptAtMost + 3; ++i) {
        taken.push_back(FrameBuffers::take(FrameBuffers::keptFrom));
        // Only a buffer from the pool still carries the mark; the other three must be new and
        // zeroed.
        kept += taken.back()[0] == 0xCD ? 1 : 0;
    }
    EXPECT_EQ(kept, FrameBuffers::keptAtMost);

    // Too small to be worth keeping: the next buffer of this size must be zeroed, not filled with
    // 0xEF.
    Bytes small(100, 0xEF);
    FrameBuffers::give(std::move(small));
    EXPECT_EQ(FrameBuffers::take(100)[0], 0);

    // Refills the pool first, since releasing an empty one would prove nothing.
    for (Bytes& buffer : taken) FrameBuffers::give(std::move(buffer));
    FrameBuffers::release();
    for (std::size_t i = 0; i < FrameBuffers::keptAtMost; ++i)
        EXPECT_EQ(FrameBuffers::take(FrameBuffers::keptFrom)[0], 0) << "a released buffer came back";
}

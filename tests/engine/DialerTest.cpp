/*
 * Follows the Dialer's single visible attempt from begin to its end. begin hands out a serial for
 * an address it can try, and found, unanswered and answeredByThisComputer must bring that serial
 * back to end the attempt. snapshot shows the latest attempt only, so an answer with an older
 * serial is turned away.
 */
#include <gtest/gtest.h>

#include "engine/Dialer.h"

namespace {

TEST(Dialer, WhatIsNoAddressFailsAtOnceAndIsShownAsTyped) {
    Dialer dialer;
    EXPECT_EQ(dialer.snapshot(), std::nullopt) << "nothing is shown before the first attempt";
    std::int64_t serial = 0;
    for (const char* typed : {"kitchen.local", "300.1.1.1", "10.0.0", "", " \t "}) {
        EXPECT_EQ(dialer.begin(typed), std::nullopt) << typed;
        Json shown = *dialer.snapshot();
        // Failed attempts use up a serial too: the five bad addresses take 1 to 5, so the good one
        // below gets 6.
        EXPECT_EQ(shown["serial"], ++serial);
        EXPECT_EQ(shown["state"], "failed") << typed;
        EXPECT_EQ(shown["error"], "Нужен адрес вида 192.168.0.5") << typed;
    }
    // Spaces and tabs around the address are trimmed. A missing serial would read as 0 and fail
    // the comparison instead of throwing.
    EXPECT_EQ(dialer.begin(" \t10.0.0.9\t ").value_or(0), serial + 1);
    EXPECT_EQ(
        *dialer.snapshot(),
        (Json{{"serial", serial + 1}, {"address", "10.0.0.9"}, {"state", "trying"}, {"error", ""}, {"peer", ""}}));
}

TEST(Dialer, EachAttemptEndsOnceAndALateAnswerToAnEarlierOneChangesNothing) {
    Dialer dialer;
    std::int64_t first = *dialer.begin("10.0.0.9");
    EXPECT_TRUE(dialer.found(first, "peer-1"));
    EXPECT_EQ((*dialer.snapshot())["peer"], "peer-1");

    std::int64_t second = *dialer.begin("10.0.0.10");
    EXPECT_EQ((*dialer.snapshot())["peer"], "") << "the device of the last attempt is not this one's";
    EXPECT_FALSE(dialer.unanswered(first));
    EXPECT_FALSE(dialer.found(first, "peer-1"));
    EXPECT_FALSE(dialer.answeredByThisComputer(first));
    EXPECT_EQ((*dialer.snapshot())["state"], "trying");

    // The late answers above did not end the second attempt, so its own answer still counts.
    EXPECT_TRUE(dialer.unanswered(second));
    EXPECT_EQ((*dialer.snapshot())["error"], "По адресу 10.0.0.10 не отвечает Zint");
    std::int64_t third = *dialer.begin("127.0.0.1");
    EXPECT_TRUE(dialer.answeredByThisComputer(third));
    Json shown = *dialer.snapshot();
    EXPECT_EQ(shown["state"], "failed");
    EXPECT_EQ(shown["error"], "По адресу 127.0.0.1 отвечает этот же компьютер");
}

}  // namespace

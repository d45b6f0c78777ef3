/*
 * Checks that ChildProcess::output runs a program without a shell of its own, returns its standard
 * output, and gives nothing when the program is missing or overruns its time limit.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/ChildProcess.h"

// The "sh" after the script becomes $0, so "$@" starts at "a b"; printf repeats its format for
// each argument.
TEST(ChildProcess, PassesArgumentsVerbatimAndCapturesOnlyStandardOutput) {
    // No shell in between: quotes, dollars and semicolons arrive untouched.
    auto out =
        ChildProcess::output("/bin/sh", {"-c", R"(printf '%s|' "$@"; echo noise >&2)", "sh", "a b", "$HOME", ";ls"});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a b|$HOME|;ls|");
}

TEST(ChildProcess, MissingProgramGivesNothing) { EXPECT_FALSE(ChildProcess::output("/nonexistent/quorvel-tool", {})); }

// The second script closes its standard output, so end of file alone must not count as the end of
// the program.
TEST(ChildProcess, HungProgramIsKilledAtTheLimit) {
    // Silent and busy, or done with its output but still running.
    for (const char* script : {"sleep 10", "exec >&-; sleep 10"}) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(ChildProcess::output("/bin/sh", {"-c", script}, std::chrono::milliseconds(200))) << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << script;
    }
}

// The background sleep inherits the pipe and keeps it open for 5 s, so end of file cannot come
// within the 300 ms; the shell's own exit has to be enough.
TEST(ChildProcess, ExitedProgramWhoseDescendantHoldsThePipeStillCounts) {
    auto out = ChildProcess::output("/bin/sh", {"-c", "echo hi; sleep 5 &"}, std::chrono::milliseconds(300));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "hi\n");
}

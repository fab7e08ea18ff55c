/*
 * Checks how received message counters are screened for repeats and how sent ones behave at the
 * 32-bit limit. The peer tests feed values in arrival order into one object, so each expectation
 * depends on the lines before it.
 */
#include <gtest/gtest.h>

#include "chip/transport/message_counter.h"

using namespace chip;

namespace {

// Verify comes first and Commit follows on success alone, so a refused counter never changes the
// window.
bool Accept(PeerMessageCounter& c, uint32_t v) {
    if (c.Verify(v) != CHIP_NO_ERROR)
        return false;
    c.Commit(v);
    return true;
}

TEST(PeerMessageCounter, EncryptedWindowDetectsDuplicatesAndStaleCounters) {
    PeerMessageCounter c(PeerMessageCounter::Mode::kEncrypted);
    EXPECT_TRUE(Accept(c, 100));  // first message synchronises
    EXPECT_FALSE(Accept(c, 100));
    EXPECT_TRUE(Accept(c, 103));
    EXPECT_TRUE(Accept(c, 101));  // late but inside the window
    EXPECT_FALSE(Accept(c, 101));
    EXPECT_TRUE(Accept(c, 102));
    EXPECT_FALSE(Accept(c, 100));
    EXPECT_TRUE(Accept(c, 71));   // 103 - 32: the oldest slot of the window
    EXPECT_FALSE(Accept(c, 70));  // behind the window
    EXPECT_TRUE(Accept(c, 200));  // jump clears the window
    EXPECT_FALSE(Accept(c, 103));
    EXPECT_TRUE(Accept(c, 199));
    EXPECT_FALSE(Accept(c, 5));  // encrypted counters never wrap
}

TEST(PeerMessageCounter, JumpOfExactlyTheWindowKeepsTheOldMaximum) {
    PeerMessageCounter c(PeerMessageCounter::Mode::kEncrypted);
    ASSERT_TRUE(Accept(c, 10));
    // 42 - 10 = 32 puts the old maximum in the oldest slot, where it must still count as received;
    // 11 was never seen.
    ASSERT_TRUE(Accept(c, 42));
    EXPECT_FALSE(Accept(c, 10));
    EXPECT_TRUE(Accept(c, 11));
}

TEST(PeerMessageCounter, VerifyAloneDoesNotMoveTheWindow) {
    PeerMessageCounter c(PeerMessageCounter::Mode::kEncrypted);
    ASSERT_TRUE(Accept(c, 50));
    EXPECT_EQ(c.Verify(1000), CHIP_NO_ERROR);
    EXPECT_EQ(c.MaxCounter(), 50u);
    // Had Verify moved the maximum to 1000, 49 would now be far behind the window.
    EXPECT_TRUE(Accept(c, 49));
}

TEST(PeerMessageCounter, UnsecuredCountersWrapAndRestartFarBehind) {
    PeerMessageCounter c(PeerMessageCounter::Mode::kUnsecured);
    ASSERT_TRUE(Accept(c, 0xFFFFFFFE));
    // Modulo 2^32 this is 3 ahead of 0xFFFFFFFE, which leaves 0xFFFFFFFF 2 behind and still
    // acceptable.
    EXPECT_TRUE(Accept(c, 1));  // wrapped forward
    EXPECT_TRUE(Accept(c, 0xFFFFFFFF));
    EXPECT_FALSE(Accept(c, 0xFFFFFFFE));
    EXPECT_TRUE(Accept(c, 0x80000000));  // far away: a restarted peer
    EXPECT_FALSE(Accept(c, 0x80000000));
}

TEST(LocalMessageCounter, EncryptedCounterStopsInsteadOfWrapping) {
    LocalMessageCounter c;
    c.Init(UINT32_MAX);
    uint32_t v = 0;
    ASSERT_EQ(c.Next(v, false), CHIP_NO_ERROR);
    EXPECT_EQ(v, UINT32_MAX);
    // UINT32_MAX is handed out once; passing true instead lets the counter continue at 0.
    EXPECT_NE(c.Next(v, false), CHIP_NO_ERROR);

    c.Init(UINT32_MAX);
    ASSERT_EQ(c.Next(v, true), CHIP_NO_ERROR);
    ASSERT_EQ(c.Next(v, true), CHIP_NO_ERROR);
    EXPECT_EQ(v, 0u);
}

}  // namespace

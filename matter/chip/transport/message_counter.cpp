/*
 * Decides whether a received counter is new or a repeat, from the highest counter committed so far
 * and a 32-bit map of those just below it. Verify only reads this state and Commit changes it, and
 * both take the counter's place from Locate. Until the first Commit after construction or Reset,
 * Verify accepts any counter.
 */
#include "chip/transport/message_counter.h"

namespace chip {

PeerMessageCounter::Position PeerMessageCounter::Locate(uint32_t counter) const {
    if (counter == mMax)
        return Position::kMax;
    if (mMode == Mode::kEncrypted) {
        if (counter > mMax)
            return Position::kAhead;
        return mMax - counter <= kWindowSize ? Position::kInWindow : Position::kBehind;
    }
    // Wrapping counters: "ahead" is the half of the number circle after the maximum.
    const uint32_t ahead = counter - mMax;
    // With mMax at 0xFFFFFFFE, counter 1 gives 3 here and so counts as ahead across the wrap.
    if (ahead < (1u << 31))
        return Position::kAhead;
    return mMax - counter <= kWindowSize ? Position::kInWindow : Position::kBehind;
}

CHIP_ERROR PeerMessageCounter::Verify(uint32_t counter) const {
    if (!mSynced)
        return CHIP_NO_ERROR;
    switch (Locate(counter)) {
        case Position::kAhead:
            return CHIP_NO_ERROR;
        case Position::kMax:
            return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
        case Position::kInWindow:
            // The distance from mMax is 1 to 32 here, so the shift stays within 0 to 31.
            return (mWindow >> (mMax - counter - 1)) & 1u ? CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED
                                                          : CHIP_NO_ERROR;
        case Position::kBehind:
            return mMode == Mode::kUnsecured ? CHIP_NO_ERROR
                                             : CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
    }
    return CHIP_ERROR_DUPLICATE_MESSAGE_RECEIVED;
}

void PeerMessageCounter::Commit(uint32_t counter) {
    if (!mSynced) {
        mSynced = true;
        mMax = counter;
        mWindow = 0;
        return;
    }
    switch (Locate(counter)) {
        case Position::kAhead: {
            // The window is shifted in 64 bits because a shift of 32 on a 32-bit value would be
            // undefined. With mMax 100 and only 99 marked, counter 103 shifts by 3 and leaves bits
            // 2 and 3 set, standing for 100 and 99.
            const uint32_t shift = counter - mMax;
            // The old maximum moves into the window at bit shift - 1.
            const uint64_t w =
                shift > kWindowSize
                    ? 0
                    : ((static_cast<uint64_t>(mWindow) << shift) | (uint64_t{1} << (shift - 1)));
            mWindow = static_cast<uint32_t>(w);
            mMax = counter;
            break;
        }
        case Position::kInWindow:
            mWindow |= 1u << (mMax - counter - 1);
            break;
        case Position::kBehind:
            if (mMode == Mode::kUnsecured) {
                mMax = counter;
                mWindow = 0;
            }
            break;
        case Position::kMax:
            break;
    }
}

}  // namespace chip

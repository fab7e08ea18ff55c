// Message counters: our outgoing counter and the replay window kept for a peer.
#pragma once

#include <cstdint>

#include "chip/core/error.h"

namespace chip {

// Outgoing counter of one session (or the node's unsecured counter).
class LocalMessageCounter {
  public:
    // Start from a value the caller drew at random in [1, 2^28].
    void Init(uint32_t start) {
        mValue = start;
        mExhausted = false;
    }
    // The counter to put in the next message; NO_MEMORY once a secure session has used every
    // value (the session must then be dropped: counters of encrypted sessions never wrap).
    CHIP_ERROR Next(uint32_t& value, bool allowWrap) {
        VerifyOrReturnError(!mExhausted, CHIP_ERROR_MESSAGE_TOO_LONG);
        value = mValue;
        if (mValue == UINT32_MAX && !allowWrap) {
            mExhausted = true;
        }
        ++mValue;
        return CHIP_NO_ERROR;
    }
    uint32_t Value() const { return mValue; }

  private:
    uint32_t mValue = 1;
    bool mExhausted = false;
};

// Duplicate detection for received counters: the largest counter seen and a window of the 32
// counters below it. Check a counter with Verify, and Commit it only once the message has been
// authenticated, so that a forged message cannot move the window.
class PeerMessageCounter {
  public:
    static constexpr uint32_t kWindowSize = 32;

    enum class Mode : uint8_t {
        // Secure unicast: counters only grow; anything at or behind the window is a duplicate.
        kEncrypted,
        // Unsecured: counters may wrap; a counter far behind the window restarts it.
        kUnsecured,
    };

    explicit PeerMessageCounter(Mode mode = Mode::kEncrypted) : mMode(mode) {}

    void Reset() { mSynced = false; }
    // CHIP_NO_ERROR for a counter not seen yet, DUPLICATE_MESSAGE_RECEIVED otherwise.
    CHIP_ERROR Verify(uint32_t counter) const;
    void Commit(uint32_t counter);
    bool IsSynchronized() const { return mSynced; }
    uint32_t MaxCounter() const { return mMax; }

  private:
    enum class Position : uint8_t { kAhead, kMax, kInWindow, kBehind };
    Position Locate(uint32_t counter) const;

    Mode mMode;
    bool mSynced = false;
    uint32_t mMax = 0;
    // Bit i set: counter mMax - 1 - i has been received.
    uint32_t mWindow = 0;
};

}  // namespace chip

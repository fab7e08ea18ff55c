// One direction of the link's byte stream, cut into capture records as the receiving link reads
// it: the first HANDSHAKE_BYTES bytes are the version identifier's handshake characters, one
// record each; then frames of FRAME_BYTES back to back. Cutting goes on while nothing is recorded,
// so that a capture started mid-session begins at the next frame boundary. Not thread safe: the
// owner serialises calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace vesk_chip {

class LinkCaptureStream {
  public:
    // The link's handshake is the build's version identifier: eight hexadecimal characters.
    static constexpr uint32_t HANDSHAKE_BYTES = 8;
    static constexpr uint32_t FRAME_BYTES = 1024;
    enum Kind : uint8_t { KindHandshake = 0, KindFrame = 1 };

    /// Takes bytes in the order they crossed the wire. emit(kind, bytes, size) gets each handshake
    /// byte fed while recording, and each frame that began while recording and ended before
    /// stop_recording.
    template <typename Emit>
    void feed(const uint8_t* bytes, size_t size, bool recording, Emit&& emit) {
        while (size > 0) {
            if (handshake_seen_ < HANDSHAKE_BYTES) {
                handshake_seen_++;
                if (recording) {
                    emit(KindHandshake, bytes, size_t{1});
                }
                bytes++;
                size--;
                continue;
            }
            if (frame_fill_ == 0) {
                frame_recorded_ = recording;
            }
            const size_t take = std::min<size_t>(size, FRAME_BYTES - frame_fill_);
            if (frame_recorded_) {
                memcpy(frame_ + frame_fill_, bytes, take);
            }
            frame_fill_ += static_cast<uint32_t>(take);
            bytes += take;
            size -= take;
            if (frame_fill_ == FRAME_BYTES) {
                frame_fill_ = 0;
                if (frame_recorded_) {
                    emit(KindFrame, static_cast<const uint8_t*>(frame_), size_t{FRAME_BYTES});
                }
                frame_recorded_ = false;
            }
        }
    }

    /// The frame under way is not recorded, even if recording starts again before it ends.
    void stop_recording() { frame_recorded_ = false; }

    /// The stream begins again with its handshake: a new peer on the wire.
    void restart() {
        handshake_seen_ = 0;
        frame_fill_ = 0;
        frame_recorded_ = false;
    }

  private:
    uint32_t handshake_seen_ = 0;  // handshake bytes so far (0..HANDSHAKE_BYTES)
    uint32_t frame_fill_ = 0;      // bytes of the current frame so far (0..FRAME_BYTES-1)
    bool frame_recorded_ = false;  // the current frame began while recording
    uint8_t frame_[FRAME_BYTES] = {};
};

}  // namespace vesk_chip

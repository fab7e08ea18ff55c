// The link capture's cutting of one direction's byte stream into handshake and frame records.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "link_capture_stream.h"

using vesk_chip::LinkCaptureStream;

namespace {

// The expected lists below spell out handshake offsets 0 to 7, so they hold only while
// HANDSHAKE_BYTES is 8.
constexpr size_t HS = LinkCaptureStream::HANDSHAKE_BYTES;
constexpr size_t FRAME = LinkCaptureStream::FRAME_BYTES;

// A record as the stream offset of its first byte; the bytes are checked against the stream.
struct Record {
    LinkCaptureStream::Kind kind;
    size_t offset;
    // Lets the test compare whole vectors of records, so one that is missing, extra, misplaced or
    // out of order fails the case.
    bool operator==(const Record&) const = default;
};

// One call: feed `size` bytes with recording on or off; `stop` first calls stop_recording,
// `restart` restart.
struct Step {
    size_t size;
    bool recording;
    bool stop = false;
    bool restart = false;
};

// Frames of the stream differ in their bytes, so a copy tells which frame it is.
uint8_t stream_byte(size_t offset) {
    // The product alone repeats after 256 bytes, so frames a multiple of 256 apart would look
    // alike; adding offset / 1000 breaks the repetition. Offset 0 gives 0, while offset 1024 gives
    // 31744 + 1, which is 1 in a byte.
    return static_cast<uint8_t>(offset * 31 + offset / 1000);
}

// Runs the steps in order on one fresh stream and returns what it emitted. `offset` is the stream
// position at which the current step begins.
std::vector<Record> play(const std::vector<Step>& steps) {
    LinkCaptureStream stream;
    std::vector<Record> records;
    size_t offset = 0;
    for (const Step& step : steps) {
        if (step.stop) {
            stream.stop_recording();
        }
        // A restart begins a new stream, so offsets count from 0 again. stop_recording leaves the
        // position alone, because the bytes after it still belong to the same stream.
        if (step.restart) {
            stream.restart();
            offset = 0;
        }
        std::vector<uint8_t> bytes(step.size);
        for (size_t i = 0; i < step.size; i++) {
            bytes[i] = stream_byte(offset + i);
        }
        stream.feed(bytes.data(), bytes.size(), step.recording,
                    [&](LinkCaptureStream::Kind kind, const uint8_t* data, size_t size) {
                        // Handshake bytes are passed in place; a frame is a copy, found among
                        // the frames that end within this step by its bytes.
                        size_t start = SIZE_MAX;
                        if (kind == LinkCaptureStream::KindHandshake) {
                            // A failed ASSERT leaves only this callback, not play: the record is
                            // not added and the steps go on.
                            ASSERT_EQ(size, 1u);
                            start = offset + static_cast<size_t>(data - bytes.data());
                        } else {
                            ASSERT_EQ(size, FRAME);
                            // `end` is one past a frame's last byte, so the range covers the
                            // frames completed by this step. In the odd-chunk case the third step
                            // begins at HS + 700 and ends at HS + FRAME + 1; end = HS + FRAME lies
                            // within it and gives start = HS.
                            for (size_t end = offset + 1; end <= offset + step.size; end++) {
                                // The first condition keeps end - HS from wrapping below zero and
                                // rules out end == HS, which the remainder alone would take for
                                // the end of a frame.
                                if (end >= HS + FRAME && (end - HS) % FRAME == 0 &&
                                    data[0] == stream_byte(end - FRAME) &&
                                    data[FRAME - 1] == stream_byte(end - 1)) {
                                    start = end - FRAME;
                                }
                            }
                            ASSERT_NE(start, SIZE_MAX) << "a frame that does not end here";
                        }
                        for (size_t i = 0; i < size; i++) {
                            ASSERT_EQ(data[i], stream_byte(start + i)) << "record at " << start;
                        }
                        records.push_back({kind, start});
                    });
        // Moved on only after feed, because the callback reads `offset` as the start of the
        // current step.
        offset += step.size;
    }
    return records;
}

constexpr auto H = LinkCaptureStream::KindHandshake;
constexpr auto F = LinkCaptureStream::KindFrame;

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Record> expected;
};

// In the started_mid_frame case the first step leaves the stream 10 bytes into frame 0. The second
// brings the other FRAME - 10 bytes and one whole frame, so only the frame at HS + FRAME may be
// recorded.
const std::vector<Case> CASES = {
    {"whole_stream_at_once",
     {{HS + 2 * FRAME + 100, true}},
     {{H, 0}, {H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}, {F, HS}, {F, HS + FRAME}}},
    {"handshake_then_frames_in_odd_chunks",
     {{3, true}, {HS - 3 + 700, true}, {FRAME - 700 + 1, true}, {FRAME - 1, true}},
     {{H, 0}, {H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}, {F, HS}, {F, HS + FRAME}}},
    {"recording_from_the_fifth_handshake_byte",
     {{4, false}, {4 + FRAME, true}},
     {{H, 4}, {H, 5}, {H, 6}, {H, 7}, {F, HS}}},
    {"started_mid_frame_begins_at_the_next_frame",
     {{HS + 10, false}, {FRAME - 10 + FRAME, true}},
     {{F, HS + FRAME}}},
    {"stopped_mid_frame_leaves_it_out",
     {{HS + FRAME + 10, true}, {FRAME, false, true}},
     {{H, 0}, {H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}, {F, HS}}},
    {"restarted_mid_frame_waits_for_the_next_one",
     {{HS + 10, true}, {10, true, true}, {FRAME - 20 + FRAME, true}},
     {{H, 0}, {H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}, {F, HS + FRAME}}},
    {"an_unfinished_frame_is_never_emitted",
     {{HS + FRAME - 1, true}},
     {{H, 0}, {H, 1}, {H, 2}, {H, 3}, {H, 4}, {H, 5}, {H, 6}, {H, 7}}},
    {"a_new_peer_begins_with_its_handshake",
     {{3, true}, {HS + FRAME, true, false, true}},
     {{H, 0},
      {H, 1},
      {H, 2},
      {H, 0},
      {H, 1},
      {H, 2},
      {H, 3},
      {H, 4},
      {H, 5},
      {H, 6},
      {H, 7},
      {F, HS}}},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class LinkCaptureStreamCase : public testing::TestWithParam<Case> {};

TEST_P(LinkCaptureStreamCase, EmitsTheRecordsOfTheStream) {
    EXPECT_EQ(play(GetParam().steps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkCaptureStreamCase, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace

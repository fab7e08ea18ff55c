// Frame format, check value and the corrupt-frame dump.

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "applications/services/intercom/intercom_frame.h"
#include "firmware_env.h"

namespace {

// Bit by bit, straight from the polynomial: an oracle independent of the byte-wise shortcut.
uint16_t reference_crc(const uint8_t* data, size_t size) {
    // Starting from zero makes empty input return 0, the value the empty case also expects from
    // intercom_crc16.
    uint16_t crc = 0;
    for (size_t i = 0; i < size; i++) {
        // Each byte enters at the top of the register, so its most significant bit is handled
        // first.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; bit++) {
            // For the single byte 0x01 the register starts at 0x0100, seven shifts bring it to
            // 0x8000, and the eighth finds the top bit set and leaves 0x0007; the cast drops the
            // bit shifted out.
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x0007)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

IntercomFrame frame_with(uint8_t channel_id, size_t size, uint8_t seed) {
    IntercomFrame frame;
    // A known non-zero filler, so bytes past the payload differ from cleared memory when a test
    // looks at what the check covers.
    memset(&frame, 0xA5, sizeof(frame));
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        // Wraps modulo 256: seed 0xF0 gives F0, F7, FE, 05.
        data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    intercom_build_frame(&frame, channel_id, data.data(), size);
    return frame;
}

TEST(IntercomCrc, AbcAndEmpty) {
    // A fixed value, so this case does not lean on reference_crc.
    EXPECT_EQ(intercom_crc16(reinterpret_cast<const uint8_t*>("abc"), 3), 0x28DB);
    EXPECT_EQ(intercom_crc16(nullptr, 0), 0);
}

TEST(IntercomCrc, MatchesBitwiseReferenceOnRandomData) {
    std::mt19937 random(1234);
    // 1022 is the longest run a frame can need: 3 header bytes plus 1019 of data.
    for (size_t size : {1, 2, 3, 4, 5, 7, 8, 17, 1021, 1022}) {
        std::vector<uint8_t> data(size);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(random());
        }
        EXPECT_EQ(intercom_crc16(data.data(), size), reference_crc(data.data(), size)) << size;
    }
}

TEST(IntercomFrame, ValidityAtTheSizeLimits) {
    struct Case {
        const char* name;
        uint16_t data_size;
        bool valid;
    };
    const Case cases[] = {
        {"empty payload", 0, true},
        {"largest payload", 1019, true},
        {"one byte too many", 1020, false},
        {"size far out of range", 0xFFFF, false},
    };
    for (const Case& c : cases) {
        IntercomFrame frame = frame_with(4, 1019, 1);
        frame.data_size = c.data_size;
        // The check covers what it would cover for a legal size, so only the size can fail it.
        const size_t covered = 3 + std::min<size_t>(c.data_size, 1019);
        // Covers 3 bytes for size 0 and 1022 for 1019, 1020 and 0xFFFF; without the cap the last
        // would read far past the frame.
        frame.check = reference_crc(reinterpret_cast<const uint8_t*>(&frame), covered);
        EXPECT_EQ(intercom_frame_is_valid(&frame), c.valid) << c.name;
    }
}

TEST(IntercomFrame, OnlyTheCoveredBytesAndTheCheckMatter) {
    const size_t size = 10;
    const IntercomFrame good = frame_with(2, size, 9);
    ASSERT_TRUE(intercom_frame_is_valid(&good));
    for (size_t offset = 0; offset < sizeof(IntercomFrame); offset++) {
        IntercomFrame frame = good;
        reinterpret_cast<uint8_t*>(&frame)[offset] ^= 0x10;
        // With 10 data bytes, offsets 0 to 12 are covered and 1022 to 1023 hold the check; a flip
        // in the filler at 13 to 1021 must go unnoticed.
        const bool covered = offset < 3 + size;
        const bool check = offset >= 1022;
        EXPECT_EQ(intercom_frame_is_valid(&frame), !(covered || check)) << "offset " << offset;
    }
}

TEST(IntercomFrame, BuildTakesAtMost1019AndKeepsTheFiller) {
    IntercomFrame frame;
    memset(&frame, 0x5A, sizeof(frame));
    std::vector<uint8_t> data(1500, 0x11);
    EXPECT_EQ(intercom_build_frame(&frame, 7, data.data(), data.size()), 1019u);
    EXPECT_EQ(frame.channel_id, 7);
    EXPECT_EQ(frame.data_size, 1019);
    EXPECT_TRUE(intercom_frame_is_valid(&frame));

    // The frame is reused without clearing, which is what lets data[2] show the old filler. The
    // length is passed explicitly because the payload contains a zero byte.
    EXPECT_EQ(intercom_build_frame(&frame, 11, "\x01\x00", 2), 2u);
    EXPECT_EQ(frame.data_size, 2);
    EXPECT_EQ(frame.data[0], 0x01);
    EXPECT_EQ(frame.data[2], 0x11);  // filler left from the previous frame
    EXPECT_TRUE(intercom_frame_is_valid(&frame));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(raw[1022] | (raw[1023] << 8), reference_crc(raw, 5));  // little-endian on the wire
}

std::string expected_dump(const IntercomFrame& frame) {
    char line[64];
    snprintf(line, sizeof(line), "chan : %u\r\nsize : %u\r\ndata : \r\n", frame.channel_id,
             static_cast<unsigned>(frame.data_size));
    std::string text = line;
    // Runs over the whole data area whatever data_size says, since a corrupt size must not steer
    // the dump.
    for (size_t i = 0; i < 1019; i++) {
        // Breaks come before bytes 32, 64 and so on up to 992, giving 31 full rows and a last one
        // of 27 bytes.
        if (i != 0 && i % 32 == 0) {
            text += "\r\n";
        }
        snprintf(line, sizeof(line), "%02X ", frame.data[i]);
        text += line;
    }
    snprintf(line, sizeof(line), "\r\ncheck: 0x%04X\r\n", static_cast<unsigned>(frame.check));
    return text + line;
}

TEST(IntercomFrame, DumpIsOnePieceWithAllDataBytes) {
    firmware_env::start();
    IntercomFrame frame = frame_with(10, 7, 0xF0);
    frame.data_size = 1020;  // as a corrupt frame would carry it
    frame.check = 0xBEEF;
    firmware_env::LogCapture capture;
    firmware_env::run_in_task([&] { intercom_dump_frame(&frame); });
    const std::vector<std::string> pieces = capture.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], expected_dump(frame));
    // The three header lines take 11, 13 and 9 characters, and the first data byte with its space
    // makes 36.
    EXPECT_EQ(pieces[0].substr(0, 36), "chan : 10\r\nsize : 1020\r\ndata : \r\nF0 ");
    EXPECT_NE(pieces[0].find("\r\ncheck: 0xBEEF\r\n"), std::string::npos);
}

}  // namespace

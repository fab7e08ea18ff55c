// The Matter channel's frame as the other side sends it: the bytes of each field, the frames
// this side acts on and the ones it refuses, and the manual code's hyphens.
#include "applications/services/matter/matter_frame.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A zeroed frame of full size with only the type set, in byte 0. The payload starts at byte 2,
// where the tests write their values.
Bytes frame_of(uint8_t type) {
    Bytes bytes(MATTER_FRAME_SIZE, 0);
    bytes[0] = type;
    return bytes;
}

// Writes single bytes and not the struct's fields, so the parser is checked against fixed offsets:
// version number at 2, version string from 3, cd data from 24 and its length at 536, low byte
// first.
Bytes initialization(uint16_t cd_length, const char* hw_str = "rev B") {
    Bytes bytes = frame_of(MatterIntercomFrameTypeInitialization);
    bytes[2] = 7;
    // Copies no terminator. A shorter string is ended by the zeros already there, while one that
    // fills the field stays unterminated, which the refused case with 20 digits needs.
    memcpy(&bytes[3], hw_str, strnlen(hw_str, MATTER_HARDWARE_VERSION_STR_SIZE));
    // The value changes with each index, so data read from a shifted offset would not match. The
    // last byte, at index 511, is 3577 modulo 256, which is 249.
    for (size_t i = 0; i < MATTER_CD_MAX_SIZE; ++i)
        bytes[24 + i] = static_cast<uint8_t>(i * 7);
    bytes[536] = static_cast<uint8_t>(cd_length);
    bytes[537] = static_cast<uint8_t>(cd_length >> 8);
    return bytes;
}

TEST(MatterFrame, InitializationFieldsAtTheirOffsets) {
    MatterIntercomFrame frame;
    // Sent as 0xFF and then 0x01: two different bytes, so a swapped order would give another
    // length.
    const Bytes bytes = initialization(0x01FF);
    ASSERT_TRUE(matter_frame_parse(bytes.data(), bytes.size(), &frame));
    EXPECT_EQ(frame.payload.initialization.hardware_version_num, 7);
    EXPECT_STREQ(frame.payload.initialization.hardware_version_str, "rev B");
    EXPECT_EQ(frame.payload.initialization.cd.length, 0x01FF);
    EXPECT_EQ(frame.payload.initialization.cd.data[511], static_cast<uint8_t>(511 * 7));
}

struct Refused {
    const char* name;
    Bytes bytes;
};

// Each frame breaks one rule and is otherwise well formed, so an accepted one points to the check
// that failed. The wrong lengths are off by a single byte, except for the empty frame.
std::vector<Refused> refused_frames() {
    Bytes long_frame = frame_of(MatterIntercomFrameTypeReset);
    long_frame.push_back(0);
    Bytes short_frame = frame_of(MatterIntercomFrameTypeReset);
    short_frame.pop_back();
    Bytes state = frame_of(MatterIntercomFrameTypeSwitchState);
    state[2] = MatterSwitchStateMax;
    Bytes mode = frame_of(MatterIntercomFrameTypeSwitchStartupMode);
    mode[2] = 7;
    return {
        {"Longer", long_frame},
        {"Shorter", short_frame},
        {"Empty", {}},
        {"CdLongerThanItsField", initialization(MATTER_CD_MAX_SIZE + 1)},
        {"HardwareVersionWithoutTerminator", initialization(0, "01234567890123456789")},
        {"SwitchStateOutOfRange", state},
        {"StartupModeOutOfRange", mode},
        {"OwnBackendReady", frame_of(MatterIntercomFrameTypeBackendReady)},
        {"OwnPairingCodes", frame_of(MatterIntercomFrameTypePairingCodes)},
        {"OwnCommissionStatus", frame_of(MatterIntercomFrameTypeCommissionStatus)},
        {"OwnFabricCount", frame_of(MatterIntercomFrameTypeFabricCountUpdate)},
        {"UnknownType", frame_of(MatterIntercomFrameTypeMax)},
        {"HighType", frame_of(0xFF)},
    };
}

class MatterFrameRefused : public testing::TestWithParam<Refused> {};

TEST_P(MatterFrameRefused, IsNotActedOn) {
    MatterIntercomFrame frame;
    // The fill makes the final comparison meaningful: an output left untouched would not be zero,
    // so the parser must have cleared it on refusal.
    memset(&frame, 0xA5, sizeof(frame));
    // For the empty case data() may be null, so the parser has to judge the size before it reads a
    // byte.
    const Bytes& bytes = GetParam().bytes;
    EXPECT_FALSE(matter_frame_parse(bytes.data(), bytes.size(), &frame));
    const MatterIntercomFrame cleared{};
    EXPECT_EQ(memcmp(&frame, &cleared, sizeof(frame)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatterFrameRefused, testing::ValuesIn(refused_frames()),
                         firmware_env::CaseName());

TEST(MatterFrame, InFramesWithTheirRangeEdgesAreAccepted) {
    MatterIntercomFrame frame;
    Bytes state = frame_of(MatterIntercomFrameTypeSwitchState);
    state[2] = MatterSwitchStateOn;
    ASSERT_TRUE(matter_frame_parse(state.data(), state.size(), &frame));
    EXPECT_EQ(frame.payload.switch_state.state, MatterSwitchStateOn);
    Bytes mode = frame_of(MatterIntercomFrameTypeSwitchStartupMode);
    mode[2] = MatterSwitchStartupModeLast;
    ASSERT_TRUE(matter_frame_parse(mode.data(), mode.size(), &frame));
    EXPECT_EQ(frame.payload.startup_mode.mode, MatterSwitchStartupModeLast);
    for (uint8_t type : {MatterIntercomFrameTypeReset, MatterIntercomFrameTypeCommission}) {
        const Bytes bytes = frame_of(type);
        EXPECT_TRUE(matter_frame_parse(bytes.data(), bytes.size(), &frame)) << int(type);
    }
    // Both limits at once: 512 bytes of cd data, and 19 characters that leave the last of the
    // string field's 20 bytes for the terminator.
    const Bytes full_cd = initialization(MATTER_CD_MAX_SIZE, "0123456789012345678");
    EXPECT_TRUE(matter_frame_parse(full_cd.data(), full_cd.size(), &frame));
}

TEST(MatterFrame, OutgoingFramesStartCleared) {
    MatterIntercomFrame frame;
    memset(&frame, 0xA5, sizeof(frame));
    matter_frame_init(&frame, MatterIntercomFrameTypePairingCodes);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    EXPECT_EQ(bytes[0], MatterIntercomFrameTypePairingCodes);
    // Covers padding and unused payload too, so nothing of the old memory contents, here 0xA5,
    // stays in the frame.
    for (size_t i = 1; i < sizeof(frame); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

struct Hyphenation {
    const char* name;
    const char* digits;
    const char* grouped;
};

class MatterManualCode : public testing::TestWithParam<Hyphenation> {};

// The groups repeat as 4, 3, 4, 3 and so on: 11 digits gain two hyphens and become 13 characters,
// 21 digits gain five and become 26. The text grows inside the same buffer, which must also hold
// the terminator.
TEST_P(MatterManualCode, GroupsFourThreeFour) {
    char buffer[MATTER_MANUAL_CODE_SIZE];
    // With 'x' behind the digits, a result left without its terminator would run on into visible
    // characters.
    memset(buffer, 'x', sizeof(buffer));
    strcpy(buffer, GetParam().digits);
    matter_hyphenate_manual_code(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, GetParam().grouped);
}

INSTANTIATE_TEST_SUITE_P(Cases, MatterManualCode,
                         testing::Values(Hyphenation{"Empty", "", ""},
                                         Hyphenation{"Short", "34970112332", "3497-011-2332"},
                                         Hyphenation{"Long", "749701123300000000012",
                                                     "7497-011-2330-000-0000-012"}),
                         firmware_env::CaseName());

// EXPECT_DEATH runs each call in a child process, so the test survives the abort. Ten digits are
// neither an empty, a short nor a long code. The second code is valid and its 14 bytes would fit,
// yet a buffer below the full size is refused whatever the code's length.
TEST(MatterManualCodeDeath, OtherLengthsAndSmallBuffersAreMisuse) {
    firmware_env::init_core();  // the crash report on stderr
    char code[MATTER_MANUAL_CODE_SIZE] = "1234567890";
    EXPECT_DEATH(matter_hyphenate_manual_code(code, sizeof(code)), "vesk_check failed");
    char small[MATTER_MANUAL_CODE_SIZE - 1] = "34970112332";
    EXPECT_DEATH(matter_hyphenate_manual_code(small, sizeof(small)), "vesk_check failed");
}

}  // namespace

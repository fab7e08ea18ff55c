// The checks of a Connect's credentials from the other side and the codecs towards the processor.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "applications/services/wifi/wifi_i.h"
#include "firmware_env.h"

namespace {

// Rows that expect a refusal leave out the two lengths, which then default to 0 and are not
// compared.
struct CredentialCase {
    const char* name;
    std::string ssid;        // bytes of the field; fill_ssid fills the whole field without NUL
    std::string passphrase;  // likewise
    // Kept as a raw byte so that rows can carry values outside the enumeration, such as 8 and 255.
    uint8_t mode;
    bool fill_ssid;
    bool fill_passphrase;
    bool accepted;
    size_t ssid_length;
    size_t passphrase_length;
};

void PrintTo(const CredentialCase& c, std::ostream* os) {
    *os << c.name;
}

// Exactly the credentials' size, so that a read past a field's end is caught.
WifiCredentials* make(const CredentialCase& c) {
    // The parentheses zero the plain structure, so a text shorter than its field is followed by a
    // NUL without writing one. The caller owns the result and must delete it.
    auto* credentials = new WifiCredentials();
    // The copy is clamped to the field, so an overlong row cannot write into the next member.
    memcpy(credentials->ssid, c.ssid.data(), std::min(c.ssid.size(), sizeof credentials->ssid));
    memcpy(credentials->passphrase, c.passphrase.data(),
           std::min(c.passphrase.size(), sizeof credentials->passphrase));
    // Replaces whatever was copied above and leaves no NUL in the field, so a length search has to
    // stop at the field's end.
    if (c.fill_ssid) {
        memset(credentials->ssid, 'S', sizeof credentials->ssid);
    }
    if (c.fill_passphrase) {
        memset(credentials->passphrase, 'p', sizeof credentials->passphrase);
    }
    credentials->security_mode = static_cast<WifiSecurityMode>(c.mode);
    return credentials;
}

class CredentialCheck : public testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialCheck, AcceptsOnlyWellFormedCredentials) {
    const CredentialCase& c = GetParam();
    WifiCredentials* credentials = make(c);
    WifiCredentialLengths lengths{};
    EXPECT_EQ(wifi_credentials_check(credentials, &lengths), c.accepted);
    // The lengths are compared only on acceptance; the test asks nothing of them after a refusal.
    if (c.accepted) {
        EXPECT_EQ(lengths.ssid_length, c.ssid_length);
        EXPECT_EQ(lengths.passphrase_length, c.passphrase_length);
    }
    delete credentials;
}

// Both are the longest lengths the table accepts; one more byte on the SSID turns the row into a
// refusal.
const std::string S32(32, 's');
const std::string P63(63, 'p');

// Modes other than 0 need at least 8 passphrase characters: 8 passes and 7 does not. Mode 0 takes
// an empty or a three-character passphrase, but the field must still be terminated. Modes 8 and
// 255 are refused even with credentials that pass under mode 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialCheck,
    testing::Values(
        CredentialCase{"wpa2_with_passphrase", "lab", "correct horse", 2, false, false, true, 3,
                       13},
        CredentialCase{"open_ignores_the_passphrase", "cafe", "", 0, false, false, true, 4, 0},
        CredentialCase{"open_with_a_short_passphrase", "cafe", "abc", 0, false, false, true, 4, 3},
        CredentialCase{"ssid_of_32_bytes", S32, "12345678", 2, false, false, true, 32, 8},
        CredentialCase{"passphrase_of_63", "lab", P63, 5, false, false, true, 3, 63},
        CredentialCase{"unsupported_needs_a_passphrase_too", "lab", "short", 7, false, false,
                       false},
        CredentialCase{"mode_8_is_refused", "lab", "correct horse", 8, false, false, false},
        CredentialCase{"mode_255_is_refused", "lab", "correct horse", 255, false, false, false},
        CredentialCase{"ssid_of_33_bytes", S32 + "x", "12345678", 2, false, false, false},
        CredentialCase{"ssid_without_terminator", "", "12345678", 2, true, false, false},
        CredentialCase{"empty_ssid", "", "12345678", 2, false, false, false},
        CredentialCase{"passphrase_of_7", "lab", "1234567", 2, false, false, false},
        CredentialCase{"passphrase_without_terminator", "lab", "", 2, false, true, false},
        CredentialCase{"open_passphrase_without_terminator", "lab", "", 0, false, true, false}),
    firmware_env::CaseName());

TEST(WifiCodecs, SecurityModesTowardsTheProcessorAndBack) {
    // Indexed by mode. The loop below runs to WifiSecurityModeCount, so a new mode needs an entry
    // here or the loop reads past the array. Mode 7 is sent as open, the same as mode 0.
    const sl_wifi_security_t sent[] = {SL_WIFI_OPEN,
                                       SL_WIFI_WPA,
                                       SL_WIFI_WPA2,
                                       SL_WIFI_WEP,
                                       SL_WIFI_WPA_WPA2_MIXED,
                                       SL_WIFI_WPA3,
                                       SL_WIFI_WPA3_TRANSITION,
                                       SL_WIFI_OPEN};
    for (uint8_t mode = 0; mode < WifiSecurityModeCount; mode++) {
        EXPECT_EQ(wifi_encode_security_mode(static_cast<WifiSecurityMode>(mode)), sent[mode])
            << +mode;
    }
    // Indexed by the value the processor reports, whose numbering differs from the modes': 6 is
    // the mixed mode here, while 4, 5 and 9 to 11 decode as unsupported.
    const WifiSecurityMode reported[] = {
        WifiSecurityModeOpen,         WifiSecurityModeWpa,         WifiSecurityModeWpa2,
        WifiSecurityModeWep,          WifiSecurityModeUnsupported, WifiSecurityModeUnsupported,
        WifiSecurityModeWpaWpa2Mixed, WifiSecurityModeWpa3,        WifiSecurityModeWpa3Transition,
        WifiSecurityModeUnsupported,  WifiSecurityModeUnsupported, WifiSecurityModeUnsupported};
    for (uint8_t value = 0; value < 12; value++) {
        EXPECT_EQ(wifi_decode_security_mode(value), reported[value]) << +value;
    }
    // An unknown reported value decodes to unsupported, whereas the encoder fails a check on a
    // mode outside its table.
    EXPECT_EQ(wifi_decode_security_mode(255), WifiSecurityModeUnsupported);
    EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeOpen), 0u);
    // Unsupported shares id 1 with WPA2; only open gets 0 among the modes checked here.
    EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeUnsupported), 1u);
    EXPECT_EQ(wifi_get_credential_id(WifiSecurityModeWpa2), 1u);
}

TEST(WifiCodecs, ProcessorStatuses) {
    // Two different codes, 0x10008 and 0x10028, mean a failed authentication. 0x10021 lies between
    // them and is still a general error, so the codes have to be matched singly and not as a
    // range.
    EXPECT_EQ(wifi_decode_sl_status(0), WifiStatusOk);
    EXPECT_EQ(wifi_decode_sl_status(0x10002), WifiStatusScanNotPossible);
    EXPECT_EQ(wifi_decode_sl_status(0x10003), WifiStatusAccessPointNotFound);
    EXPECT_EQ(wifi_decode_sl_status(0x10008), WifiStatusAuthenticationFailed);
    EXPECT_EQ(wifi_decode_sl_status(0x10028), WifiStatusAuthenticationFailed);
    EXPECT_EQ(wifi_decode_sl_status(5), WifiStatusError);
    EXPECT_EQ(wifi_decode_sl_status(0x10021), WifiStatusError);
}

TEST(WifiCodecs, SsidLengthIsTheTextLength) {
    sl_wifi_ssid_t ssid;
    // Filled with non-zero bytes first, so the zeros expected after "lab" must come from the
    // encoder.
    memset(&ssid, 0xAA, sizeof ssid);
    wifi_encode_ssid("lab", 3, &ssid);
    EXPECT_EQ(ssid.length, 3);
    EXPECT_EQ(memcmp(ssid.value, "lab\0\0", 5), 0);
    // The longest SSID: 32 bytes with no terminator counted in the length, so the comparison stops
    // at 32.
    const std::string longest(32, 'x');
    wifi_encode_ssid(longest.c_str(), 32, &ssid);
    EXPECT_EQ(ssid.length, 32);
    EXPECT_EQ(memcmp(ssid.value, longest.data(), 32), 0);
}

TEST(WifiCodecsDeathTest, ModeOutsideTheTableFailsTheEncoderCheck) {
    // The firmware environment is started inside the statement, so it exists only in the child
    // that dies. The pattern allows newlines between the two messages, since other log lines may
    // separate them.
    EXPECT_DEATH(
        {
            firmware_env::start();
            firmware_env::run_in_task(
                [] { wifi_encode_security_mode(static_cast<WifiSecurityMode>(8)); });
        },
        "Invalid WifiSecurityMode value(.|\n)*vesk_check failed");
}

}  // namespace

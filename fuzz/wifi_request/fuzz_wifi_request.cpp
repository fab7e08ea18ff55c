// Arbitrary WifiControl requests through the Connect credential check and the codecs the handler
// then applies. An accepted request must name texts that end inside their fields, within the
// limits the check promises; the encoders must take whatever the check let through.

#include <stdint.h>
#include <string.h>

#include "applications/services/wifi/wifi_i.h"

#define EXPECT(condition)     \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WifiRequest request{};
    memcpy(&request, data, size < sizeof request ? size : sizeof request);
    const WifiCredentials* credentials = &request.connect.credentials;
    WifiCredentialLengths lengths{};
    if (wifi_credentials_check(credentials, &lengths)) {
        EXPECT(credentials->security_mode < WifiSecurityModeCount);
        EXPECT(lengths.ssid_length >= 1 && lengths.ssid_length <= WIFI_SSID_MAX_LENGTH);
        EXPECT(credentials->ssid[lengths.ssid_length] == '\0');
        EXPECT(strnlen(credentials->ssid, sizeof credentials->ssid) == lengths.ssid_length);
        EXPECT(lengths.passphrase_length < sizeof credentials->passphrase);
        EXPECT(credentials->passphrase[lengths.passphrase_length] == '\0');
        if (credentials->security_mode != WifiSecurityModeOpen) {
            EXPECT(lengths.passphrase_length >= 8 && lengths.passphrase_length <= 63);
        }
        sl_wifi_ssid_t ssid;
        wifi_encode_ssid(credentials->ssid, lengths.ssid_length, &ssid);
        EXPECT(ssid.length == lengths.ssid_length);
        (void)wifi_encode_security_mode(credentials->security_mode);
    }
    for (size_t i = 0; i < size && i < 4; i++) {
        EXPECT(wifi_decode_security_mode(data[i]) < WifiSecurityModeCount);
    }
    return 0;
}

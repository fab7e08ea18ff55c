// Checks of the other side's requests and the codecs between the link's values and the
// processor's.
#include <string.h>

#include "applications/services/wifi/wifi_i.h"
#include "core/check.h"
#include "core/log.h"

namespace {

constexpr char TAG[] = "Wifi";

// The limits for a WPA passphrase. The upper one is also what the 64-byte wire field can hold
// beside its terminator.
constexpr size_t PASSPHRASE_MIN_LENGTH = 8;
constexpr size_t PASSPHRASE_MAX_LENGTH = 63;

// Indexed by WifiSecurityMode, so the rows must keep the order of that enumeration. The fixed size
// would not reveal a missing row: it would be filled with zero.
constexpr sl_wifi_security_t SECURITY_TO_PROCESSOR[WifiSecurityModeCount] = {
    SL_WIFI_OPEN,             // Open
    SL_WIFI_WPA,              // Wpa
    SL_WIFI_WPA2,             // Wpa2
    SL_WIFI_WEP,              // Wep
    SL_WIFI_WPA_WPA2_MIXED,   // WpaWpa2Mixed
    SL_WIFI_WPA3,             // Wpa3
    SL_WIFI_WPA3_TRANSITION,  // Wpa3Transition
    SL_WIFI_OPEN,             // Unsupported
};

// Indexed by the processor's own code, whose order differs from the wire values: its code 6
// becomes wire value 4. It is not a plain inverse of the table above, since four enterprise codes
// fold into Unsupported.
constexpr WifiSecurityMode SECURITY_FROM_PROCESSOR[] = {
    WifiSecurityModeOpen,            // 0 open
    WifiSecurityModeWpa,             // 1 WPA
    WifiSecurityModeWpa2,            // 2 WPA2
    WifiSecurityModeWep,             // 3 WEP
    WifiSecurityModeUnsupported,     // 4 WPA enterprise
    WifiSecurityModeUnsupported,     // 5 WPA2 enterprise
    WifiSecurityModeWpaWpa2Mixed,    // 6 WPA/WPA2 mixed
    WifiSecurityModeWpa3,            // 7 WPA3
    WifiSecurityModeWpa3Transition,  // 8 WPA3 transition
    WifiSecurityModeUnsupported,     // 9 WPA3 enterprise
    WifiSecurityModeUnsupported,     // 10 WPA3 transition enterprise
};
constexpr size_t SECURITY_FROM_PROCESSOR_COUNT =
    sizeof(SECURITY_FROM_PROCESSOR) / sizeof(SECURITY_FROM_PROCESSOR[0]);

struct StatusMapping {
    sl_status_t processor;
    WifiStatus status;
};

// Two processor results share AuthenticationFailed, so the other side cannot tell a refused
// authentication from a failed handshake.
constexpr StatusMapping STATUS_MAP[] = {
    {SL_STATUS_OK, WifiStatusOk},
    {SL_STATUS_SI91X_SCAN_NOT_POSSIBLE, WifiStatusScanNotPossible},
    {SL_STATUS_SI91X_NO_AP_FOUND, WifiStatusAccessPointNotFound},
    {SL_STATUS_SI91X_AUTHENTICATION_FAILED, WifiStatusAuthenticationFailed},
    {SL_STATUS_SI91X_HANDSHAKE_FAILED, WifiStatusAuthenticationFailed},
    {WIFI_SL_STATUS_ALREADY_CONNECTED, WifiStatusAlreadyConnected},
    {WIFI_SL_STATUS_SCAN_TIMEOUT, WifiStatusTimeout},
};

}  // namespace

// Accepts or refuses the raw wire fields of a connect request. lengths is written only on success,
// and the log shows modes and lengths but not the texts themselves.
bool wifi_credentials_check(const WifiCredentials* credentials, WifiCredentialLengths* lengths) {
    vesk_check(credentials != nullptr && lengths != nullptr);
    // Taken as a plain byte because the wire can carry values that the enumeration does not have.
    const uint8_t mode = credentials->security_mode;
    if (mode >= WifiSecurityModeCount) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connect refused: security mode %u",
                              static_cast<unsigned>(mode));
        return false;
    }
    // The search stops at the end of the field. strlen on an unterminated SSID would run on into
    // the passphrase behind it.
    const void* ssid_end = memchr(credentials->ssid, '\0', sizeof credentials->ssid);
    if (ssid_end == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connect refused: SSID not terminated");
        return false;
    }
    const size_t ssid_length =
        static_cast<size_t>(static_cast<const char*>(ssid_end) - credentials->ssid);
    // The 34-byte field has room for 33 characters and the terminator, one more than an SSID may
    // have, so this limit needs its own test.
    if (ssid_length == 0 || ssid_length > WIFI_SSID_MAX_LENGTH) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connect refused: SSID of %u bytes",
                              static_cast<unsigned>(ssid_length));
        return false;
    }
    const void* passphrase_end =
        memchr(credentials->passphrase, '\0', sizeof credentials->passphrase);
    if (passphrase_end == nullptr) {
        vesk_log_print_format(VeskLogLevelWarn, TAG, "Connect refused: passphrase not terminated");
        return false;
    }
    const size_t passphrase_length =
        static_cast<size_t>(static_cast<const char*>(passphrase_end) - credentials->passphrase);
    // An open network needs no passphrase, so any length passes, zero included. Termination was
    // still required above, because the length is reported either way.
    if (mode != WifiSecurityModeOpen &&
        (passphrase_length < PASSPHRASE_MIN_LENGTH || passphrase_length > PASSPHRASE_MAX_LENGTH)) {
        vesk_log_print_format(VeskLogLevelWarn, TAG,
                              "Connect refused: passphrase of %u characters (8..63 needed)",
                              static_cast<unsigned>(passphrase_length));
        return false;
    }
    lengths->ssid_length = ssid_length;
    lengths->passphrase_length = passphrase_length;
    return true;
}

// A value outside the enumeration is a caller's mistake here and fails the check, while
// wifi_decode_security_mode accepts any byte.
sl_wifi_security_t wifi_encode_security_mode(WifiSecurityMode mode) {
    if (mode >= WifiSecurityModeCount) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Invalid WifiSecurityMode value");
        vesk_check(false);
    }
    return SECURITY_TO_PROCESSOR[mode];
}

WifiSecurityMode wifi_decode_security_mode(uint8_t security) {
    // Codes past the end of the table, 11 and up, are reported as Unsupported instead of being
    // read out of bounds.
    if (security >= SECURITY_FROM_PROCESSOR_COUNT) {
        return WifiSecurityModeUnsupported;
    }
    return SECURITY_FROM_PROCESSOR[security];
}

// An open network refers to no stored credential; the other modes share the default client slot.
sl_net_credential_id_t wifi_get_credential_id(WifiSecurityMode mode) {
    return mode == WifiSecurityModeOpen ? SL_NET_NO_CREDENTIAL_ID
                                        : SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
}

// A linear search through a short table; a status that is not listed becomes the general Error.
WifiStatus wifi_decode_sl_status(sl_status_t status) {
    for (const StatusMapping& m : STATUS_MAP) {
        if (m.processor == status) {
            return m.status;
        }
    }
    return WifiStatusError;
}

// ssid needs no terminator, as length alone decides what is copied. Clearing out first leaves
// zeros behind the name.
void wifi_encode_ssid(const char* ssid, size_t length, sl_wifi_ssid_t* out) {
    vesk_check(ssid != nullptr && out != nullptr && length <= WIFI_SSID_MAX_LENGTH);
    memset(out, 0, sizeof *out);
    memcpy(out->value, ssid, length);
    out->length = static_cast<uint8_t>(length);
}

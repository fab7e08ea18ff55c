/*
 * Stores typed configuration values as objects of the NVM service, through one handle that Init
 * opens and the other calls share, so Init has to succeed first. Integers pass through a pair of
 * templates that fix their byte layout, while strings, binary values and counters go to the
 * service directly. Reads look an object up before fetching its data, so a missing value and a
 * failed read give different errors.
 */
#include "matter_glue/platform/onp/silabs_config.h"

#include <cstring>

#include "applications/services/nvm/nvm.h"
#include "core/record.h"

namespace chip::DeviceLayer::Internal {

namespace {

Nvm* gNvm = nullptr;

template <typename T>
CHIP_ERROR ReadInteger(SilabsConfig::Key key, T& val) {
    size_t length = 0;
    // One answer covers both a key out of range and a key without an object; the lookup also
    // yields the stored size for the next check.
    VerifyOrReturnError(SilabsConfig::ValidConfigKey(key) && nvm_exists(gNvm, key, &length),
                        CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    // The size must match exactly, with no widening: a 2-byte object read as uint32_t is refused,
    // and val keeps its old content.
    VerifyOrReturnError(length == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t bytes[sizeof(T)];
    VerifyOrReturnError(nvm_read(gNvm, key, bytes, sizeof(bytes)), CHIP_ERROR_INTERNAL);
    uint64_t v = 0;
    // Bytes 34 12 give 0x1234. Widening to 64 bits before the shift keeps the last shift of an
    // 8-byte value, 56, within the type.
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    val = static_cast<T>(v);
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR WriteInteger(SilabsConfig::Key key, T val) {
    VerifyOrReturnError(SilabsConfig::ValidConfigKey(key), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t bytes[sizeof(T)];
    // The mirror of ReadInteger, so the stored form does not depend on the processor's byte order.
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(val) >> (8 * i));
    return nvm_write(gNvm, key, bytes, sizeof(bytes)) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

}  // namespace

CHIP_ERROR SilabsConfig::Init() {
    gNvm = static_cast<Nvm*>(vesk_record_open(RECORD_NVM));
    return gNvm != nullptr ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

bool SilabsConfig::ValidConfigKey(Key key) {
    // Two ranges pass: 0 to 0xFFFF and 0x87200 to 0x876FF. CounterKey adds at most 255 to 0x87400,
    // so its keys stay inside the second range and the counter calls need no check.
    return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t v = 0;
    ReturnErrorOnFailure(ReadInteger(key, v));
    val = v != 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& val) {
    return ReadInteger(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& val) {
    return ReadInteger(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& val) {
    return ReadInteger(key, val);
}

CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    outLen = 0;
    size_t length = 0;
    VerifyOrReturnError(ValidConfigKey(key) && nvm_exists(gNvm, key, &length),
                        CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    VerifyOrReturnError(length > 0, CHIP_ERROR_INVALID_STRING_LENGTH);
    if (buf == nullptr) {
        // A single byte may be the NUL that stands for the empty string, so it has to be read: "A"
        // reports 1, the NUL reports 0. Longer objects are measured without a read.
        if (length < 2) {
            char first = 0;
            VerifyOrReturnError(nvm_read_partial(gNvm, key, &first, 0, 1), CHIP_ERROR_INTERNAL);
            outLen = first == '\0' ? 0 : length;
        } else {
            outLen = length;
        }
        return CHIP_NO_ERROR;
    }
    // Strictly less, to leave room for the terminator: 32 characters need a buffer of 33.
    VerifyOrReturnError(length < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    VerifyOrReturnError(nvm_read_partial(gNvm, key, buf, 0, length), CHIP_ERROR_INTERNAL);
    outLen = length == 1 && buf[0] == '\0' ? 0 : length;
    buf[outLen] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                            size_t offset) {
    outLen = 0;
    size_t length = 0;
    VerifyOrReturnError(ValidConfigKey(key) && nvm_exists(gNvm, key, &length),
                        CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    // A null buf tests for existence only; outLen stays 0, unlike in the string read.
    if (buf == nullptr)
        return CHIP_NO_ERROR;
    VerifyOrReturnError(offset <= length, CHIP_ERROR_INVALID_ARGUMENT);
    // With 10 bytes stored, offset 4 and a buffer of 4, remaining is 6 and n is 4, so the call
    // ends in BUFFER_TOO_SMALL with outLen 4. Going on at offset 8 delivers the last 2 with
    // success. An offset equal to the length succeeds with nothing.
    const size_t remaining = length - offset;
    const size_t n = remaining < bufSize ? remaining : bufSize;
    if (n > 0)
        VerifyOrReturnError(nvm_read_partial(gNvm, key, buf, offset, n), CHIP_ERROR_INTERNAL);
    outLen = n;
    return n < remaining ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t idx, uint32_t& val) {
    const Key key = CounterKey(idx);
    VerifyOrReturnError(nvm_exists(gNvm, key, nullptr), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    return nvm_read_counter(gNvm, key, &val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool val) {
    return WriteInteger<uint8_t>(key, val ? 1 : 0);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t val) {
    return WriteInteger(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t val) {
    return WriteInteger(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t val) {
    return WriteInteger(key, val);
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    // A null string counts as success and leaves a stored value in place.
    if (str == nullptr)
        return CHIP_NO_ERROR;
    if (strLen == 0)
        strLen = strlen(str);
    // The string read rejects an object of length 0, so the empty string needs a byte of its own.
    static constexpr char kEmpty = '\0';
    const bool ok =
        strLen == 0 ? nvm_write(gNvm, key, &kEmpty, 1) : nvm_write(gNvm, key, str, strLen);
    return ok ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    VerifyOrReturnError(ValidConfigKey(key), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
    VerifyOrReturnError(data != nullptr || dataLen == 0, CHIP_ERROR_INVALID_ARGUMENT);
    // Gives the service a real address when data is null, which the check above allows only for
    // length 0.
    static constexpr uint8_t kNothing = 0;
    return nvm_write(gNvm, key, data != nullptr ? data : &kNothing, dataLen) ? CHIP_NO_ERROR
                                                                             : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t idx, uint32_t val) {
    return nvm_write_counter(gNvm, CounterKey(idx), val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
    if (!nvm_exists(gNvm, key, nullptr))
        return CHIP_NO_ERROR;
    return nvm_delete(gNvm, key) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

bool SilabsConfig::ConfigValueExists(Key key) {
    return ValidConfigKey(key) && nvm_exists(gNvm, key, nullptr);
}

bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) {
    return ValidConfigKey(key) && nvm_exists(gNvm, key, &dataLen);
}

CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    // The last key is included: 0x87300 to 0x87322. Absent keys count as cleared, so gaps in the
    // range do not stop the loop.
    for (Key key = kMatterConfig_KeyBase; key <= kLastRuntimeConfigKey; ++key)
        ReturnErrorOnFailure(ClearConfigValue(key));
    return CHIP_NO_ERROR;
}

}  // namespace chip::DeviceLayer::Internal

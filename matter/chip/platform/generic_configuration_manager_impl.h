// The generic configuration manager's methods, for the platforms that instantiate it.
#pragma once
#include <cstdio>
#include <cstring>

#include "chip/crypto/crypto.h"
#include "chip/platform/configuration.h"

namespace chip::DeviceLayer::Internal {

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::Init() {
    // The unique id is made once and kept until a factory reset.
    char uid[33];
    // Called for its side effect of creating and storing a missing id; the text is discarded, but
    // a failed random draw or write makes Init fail.
    return GetUniqueId(uid, sizeof(uid));
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetSoftwareVersionString(char* buf, size_t bufSize) {
    uint32_t v = 0;
    ReturnErrorOnFailure(GetSoftwareVersion(v));
    const int n = snprintf(buf, bufSize, "%lu", static_cast<unsigned long>(v));
    // snprintf returns the length it needed without the terminator: 12345 gives 5, which is
    // refused for a 5-byte buffer and accepted for 6.
    return n > 0 && static_cast<size_t>(n) < bufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetCountryCode(char* buf, size_t bufSize,
                                                              size_t& codeLen) {
    VerifyOrReturnError(buf != nullptr && bufSize >= 3, CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t len = 0;
    // Any read failure, or a stored text that is not two characters long, falls back to "XX", so
    // the caller still gets success.
    if (ReadConfigValueStr(C::kConfigKey_CountryCode, buf, bufSize, len) != CHIP_NO_ERROR ||
        len != 2) {
        buf[0] = 'X';
        buf[1] = 'X';
    }
    // Set on both paths, so the result is terminated whatever the read left in the buffer.
    buf[2] = '\0';
    codeLen = 2;
    return CHIP_NO_ERROR;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::StoreCountryCode(const char* code, size_t codeLen) {
    // Exactly two characters are accepted, matching the length GetCountryCode demands on reading;
    // the letters themselves are not checked.
    VerifyOrReturnError(code != nullptr && codeLen == 2, CHIP_ERROR_INVALID_ARGUMENT);
    return WriteConfigValueStr(C::kConfigKey_CountryCode, code, codeLen);
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetRebootCount(uint32_t& count) {
    count = 0;
    const CHIP_ERROR err = ReadConfigValue(C::kCounterKey_RebootCount, count);
    // A device that has never stored a count reports 0 with success, while other storage errors
    // reach the caller.
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::StoreRebootCount(uint32_t count) {
    return WriteConfigValue(C::kCounterKey_RebootCount, count);
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetTotalOperationalHours(uint32_t& hours) {
    hours = 0;
    const CHIP_ERROR err = ReadConfigValue(C::kCounterKey_TotalOperationalHours, hours);
    // As with the reboot count, a missing value means 0 hours and is not an error.
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::StoreTotalOperationalHours(uint32_t hours) {
    return WriteConfigValue(C::kCounterKey_TotalOperationalHours, hours);
}

// Returns the stored id, or makes one from 16 random bytes and stores it. A stored text of any
// length but 32 is treated as missing and replaced.
template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetUniqueId(char* buf, size_t bufSize) {
    // 32 hex digits and the terminator.
    VerifyOrReturnError(buf != nullptr && bufSize >= 33, CHIP_ERROR_BUFFER_TOO_SMALL);
    size_t len = 0;
    if (ReadConfigValueStr(C::kConfigKey_UniqueId, buf, bufSize, len) == CHIP_NO_ERROR &&
        len == 32) {
        buf[32] = '\0';
        return CHIP_NO_ERROR;
    }
    uint8_t rnd[16];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(rnd, sizeof(rnd)));
    // Each step writes two digits and a terminator that the next step overwrites; the last one
    // starts at offset 30 and ends the text at index 32.
    for (size_t i = 0; i < sizeof(rnd); ++i)
        snprintf(buf + 2 * i, 3, "%02X", rnd[i]);
    return WriteConfigValueStr(C::kConfigKey_UniqueId, buf, 32);
}

// Never fails: a missing, unreadable or out-of-range value reads as 0, so a stored 7 gives 0.
template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetRegulatoryLocation(uint8_t& location) {
    uint32_t v = 0;
    location = 0;
    if (ReadConfigValue(C::kConfigKey_RegulatoryLocation, v) == CHIP_NO_ERROR && v <= 2)
        location = static_cast<uint8_t>(v);
    return CHIP_NO_ERROR;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::StoreRegulatoryLocation(uint8_t location) {
    // The cast picks the uint32_t overload; a plain uint8_t would be ambiguous between the bool,
    // uint32_t and uint64_t ones.
    return WriteConfigValue(C::kConfigKey_RegulatoryLocation, static_cast<uint32_t>(location));
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::GetFailSafeArmed(bool& armed) {
    // An absent key means not armed, which is the state SetFailSafeArmed(false) leaves behind.
    armed = false;
    const CHIP_ERROR err = ReadConfigValue(C::kConfigKey_FailSafeArmed, armed);
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

template <class C>
CHIP_ERROR GenericConfigurationManagerImpl<C>::SetFailSafeArmed(bool armed) {
    if (armed)
        return WriteConfigValue(C::kConfigKey_FailSafeArmed, true);
    // Disarming erases the key instead of writing false, and erasing a key that is already absent
    // counts as success.
    const CHIP_ERROR err = C::ClearConfigValue(C::kConfigKey_FailSafeArmed);
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

}  // namespace chip::DeviceLayer::Internal

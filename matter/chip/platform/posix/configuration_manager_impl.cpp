/*
 * Keeps device configuration as typed values in the key-value store and puts the configuration
 * manager on top of them. Integers and booleans pass through ReadInteger and WriteInteger, which
 * fix their byte layout, while strings and binary values go to the store as given. The manager
 * adds the boot count at start, the version string and the factory reset. No value is cached here,
 * so each read goes to the store.
 */
#include "chip/platform/posix/configuration_manager_impl.h"

#include <cstring>

#include "chip/core/logging.h"
#include "chip/platform/generic_configuration_manager_impl.h"

namespace chip::DeviceLayer {

namespace Internal {

namespace {

PersistedStorage::KeyValueStoreManager& Kvs() {
    return PersistedStorage::KeyValueStoreMgr();
}

template <typename T>
CHIP_ERROR ReadInteger(PosixConfig::Key key, T& val) {
    uint8_t b[sizeof(T)] = {};
    size_t n = 0;
    ReturnErrorOnFailure(Kvs().Get(key, b, sizeof(b), &n));
    // The stored size must match the type exactly: a value written as uint32_t takes 4 bytes and
    // fails here when read as uint64_t. val is still untouched at this point.
    VerifyOrReturnError(n == sizeof(T), CHIP_ERROR_INVALID_ARGUMENT);
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    val = static_cast<T>(v);
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR WriteInteger(PosixConfig::Key key, T val) {
    uint8_t b[sizeof(T)];
    // Least significant byte first, whatever the host's byte order: the uint32_t 0x01020304 is
    // stored as 04 03 02 01.
    for (size_t i = 0; i < sizeof(T); ++i)
        b[i] = static_cast<uint8_t>(static_cast<uint64_t>(val) >> (8 * i));
    return Kvs().Put(key, b, sizeof(b));
}

// FactoryResetConfig clears just the keys listed here. The two counter keys are absent, so that
// call leaves them in place.
constexpr PosixConfig::Key kAllKeys[] = {
    PosixConfig::kConfigKey_UniqueId,
    PosixConfig::kConfigKey_CountryCode,
    PosixConfig::kConfigKey_RegulatoryLocation,
    PosixConfig::kConfigKey_FailSafeArmed,
};

}  // namespace

CHIP_ERROR PosixConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t v = 0;
    ReturnErrorOnFailure(ReadInteger(key, v));
    val = v != 0;
    return CHIP_NO_ERROR;
}
CHIP_ERROR PosixConfig::ReadConfigValue(Key key, uint32_t& val) {
    return ReadInteger(key, val);
}
CHIP_ERROR PosixConfig::ReadConfigValue(Key key, uint64_t& val) {
    return ReadInteger(key, val);
}

CHIP_ERROR PosixConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    VerifyOrReturnError(buf != nullptr && bufSize > 0, CHIP_ERROR_BUFFER_TOO_SMALL);
    // One byte is held back for the terminator: with a buffer of 3, at most 2 characters are read
    // and the terminator lands at index 2 at the latest.
    ReturnErrorOnFailure(Kvs().Get(key, buf, bufSize - 1, &outLen));
    buf[outLen] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR PosixConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) {
    return Kvs().Get(key, buf, bufSize, &outLen);
}

CHIP_ERROR PosixConfig::WriteConfigValue(Key key, bool val) {
    return WriteInteger<uint8_t>(key, val ? 1 : 0);
}
CHIP_ERROR PosixConfig::WriteConfigValue(Key key, uint32_t val) {
    return WriteInteger(key, val);
}
CHIP_ERROR PosixConfig::WriteConfigValue(Key key, uint64_t val) {
    return WriteInteger(key, val);
}

CHIP_ERROR PosixConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    return Kvs().Put(key, str, strLen);
}

CHIP_ERROR PosixConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    return Kvs().Put(key, data, dataLen);
}

CHIP_ERROR PosixConfig::ClearConfigValue(Key key) {
    return Kvs().Delete(key);
}

CHIP_ERROR PosixConfig::FactoryResetConfig() {
    for (Key k : kAllKeys) {
        const CHIP_ERROR err = ClearConfigValue(k);
        // A key that was never written counts as cleared. Another error ends the loop, leaving the
        // later keys as they were.
        VerifyOrReturnError(
            err == CHIP_NO_ERROR || err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, err);
    }
    return CHIP_NO_ERROR;
}

}  // namespace Internal

// Every method of the generic manager, not only those the compiler sees used here: its vtable
// names them all.
template class Internal::GenericConfigurationManagerImpl<Internal::PosixConfig>;

CHIP_ERROR ConfigurationManagerImpl::Init() {
    ReturnErrorOnFailure(GenericConfigurationManagerImpl::Init());
    uint32_t boots = 0;
    // If the count cannot be read, Init fails without writing, so the stored count is not
    // overwritten with 1.
    ReturnErrorOnFailure(GetRebootCount(boots));
    return StoreRebootCount(boots + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    const size_t n = strlen(mSoftwareVersionString);
    // The terminator needs room too: "1.2" has n = 3 and takes a buffer of at least 4.
    VerifyOrReturnError(buf != nullptr && n < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, mSoftwareVersionString, n + 1);
    return CHIP_NO_ERROR;
}

void ConfigurationManagerImpl::InitiateFactoryReset() {
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    const CHIP_ERROR err = C::FactoryResetConfig();
    // A failure is only logged, so the erase below still gets its turn.
    if (err != CHIP_NO_ERROR)
        ChipLogError(DeviceLayer, "Factory reset failed: %s", err.AsString());
    if (mKvs != nullptr)
        (void)mKvs->ErasePartition();
}

}  // namespace chip::DeviceLayer

#include "chip/platform/configuration.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "chip/crypto/crypto.h"
#include "chip/system/clock.h"

namespace chip::DeviceLayer {

namespace {

constexpr char kCountryKey[] = "g/cfg/cc";
constexpr char kRebootKey[] = "g/cfg/rc";
constexpr char kUniqueIdKey[] = "g/cfg/uid";
constexpr char kRegulatoryKey[] = "g/cfg/rl";
constexpr char kFailSafeKey[] = "g/fs/armed";

std::atomic<ConfigurationManager*> gConfig{nullptr};
std::atomic<DiagnosticDataProvider*> gDiag{nullptr};
std::atomic<DeviceInfoProvider*> gDeviceInfo{nullptr};
std::atomic<ConnectivityManager*> gConnectivity{nullptr};

CHIP_ERROR CopyText(const char* text, char* buf, size_t bufSize) {
    const size_t n = strlen(text);
    VerifyOrReturnError(buf != nullptr && n < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, text, n + 1);
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR GenericConfigurationManagerImpl::Init(PersistentStorageDelegate* storage,
                                                 uint32_t softwareVersion,
                                                 const char* softwareVersionString) {
    VerifyOrReturnError(storage != nullptr && softwareVersionString != nullptr,
                        CHIP_ERROR_INVALID_ARGUMENT);
    mStorage = storage;
    mSoftwareVersion = softwareVersion;
    mSoftwareVersionString = softwareVersionString;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::GetSoftwareVersion(uint32_t& version) {
    version = mSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    return CopyText(mSoftwareVersionString, buf, bufSize);
}

CHIP_ERROR GenericConfigurationManagerImpl::GetCountryCode(char* buf, size_t bufSize,
                                                           size_t& codeLen) {
    VerifyOrReturnError(buf != nullptr && bufSize >= 3, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint16_t size = 2;
    if (mStorage == nullptr || mStorage->SyncGetKeyValue(kCountryKey, buf, size) != CHIP_NO_ERROR ||
        size != 2) {
        buf[0] = 'X';
        buf[1] = 'X';
    }
    buf[2] = '\0';
    codeLen = 2;
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::StoreCountryCode(const char* code, size_t codeLen) {
    VerifyOrReturnError(code != nullptr && codeLen == 2, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return mStorage->SyncSetKeyValue(kCountryKey, code, 2);
}

CHIP_ERROR GenericConfigurationManagerImpl::GetRebootCount(uint32_t& count) {
    uint8_t b[4] = {};
    uint16_t size = sizeof(b);
    count = 0;
    if (mStorage != nullptr && mStorage->SyncGetKeyValue(kRebootKey, b, size) == CHIP_NO_ERROR &&
        size == 4)
        count = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::StoreRebootCount(uint32_t count) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    const uint8_t b[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                          static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
    return mStorage->SyncSetKeyValue(kRebootKey, b, sizeof(b));
}

CHIP_ERROR GenericConfigurationManagerImpl::GetUniqueId(char* buf, size_t bufSize) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(buf != nullptr && bufSize >= 33, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint16_t size = 32;
    if (mStorage->SyncGetKeyValue(kUniqueIdKey, buf, size) == CHIP_NO_ERROR && size == 32) {
        buf[32] = '\0';
        return CHIP_NO_ERROR;
    }
    // Made once, kept until a factory reset.
    uint8_t rnd[16];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(rnd, sizeof(rnd)));
    for (size_t i = 0; i < sizeof(rnd); ++i)
        snprintf(buf + 2 * i, 3, "%02X", rnd[i]);
    return mStorage->SyncSetKeyValue(kUniqueIdKey, buf, 32);
}

CHIP_ERROR GenericConfigurationManagerImpl::GetRegulatoryLocation(uint8_t& location) {
    uint16_t size = 1;
    location = 0;
    if (mStorage != nullptr)
        (void)mStorage->SyncGetKeyValue(kRegulatoryKey, &location, size);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::StoreRegulatoryLocation(uint8_t location) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    return mStorage->SyncSetKeyValue(kRegulatoryKey, &location, 1);
}

CHIP_ERROR GenericConfigurationManagerImpl::GetLocationCapability(uint8_t& capability) {
    capability = 2;  // indoor and outdoor
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::GetFailSafeArmed(bool& armed) {
    armed = mStorage != nullptr && mStorage->SyncDoesKeyExist(kFailSafeKey);
    return CHIP_NO_ERROR;
}

CHIP_ERROR GenericConfigurationManagerImpl::SetFailSafeArmed(bool armed) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    if (armed) {
        const uint8_t one = 1;
        return mStorage->SyncSetKeyValue(kFailSafeKey, &one, 1);
    }
    const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(kFailSafeKey);
    return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
}

void GenericConfigurationManagerImpl::ClearStoredConfiguration() {
    if (mStorage == nullptr)
        return;
    for (const char* key : {kCountryKey, kRebootKey, kUniqueIdKey, kRegulatoryKey, kFailSafeKey})
        (void)mStorage->SyncDeleteKeyValue(key);
}

ConfigurationManager& ConfigurationMgr() {
    return *gConfig.load();
}

void SetConfigurationManager(ConfigurationManager* manager) {
    gConfig.store(manager);
}

CHIP_ERROR DiagnosticDataProvider::GetUpTime(uint64_t& seconds) {
    seconds = System::Clock::SystemClock().GetMonotonicMilliseconds64().count() / 1000;
    return CHIP_NO_ERROR;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    static DiagnosticDataProvider fallback;
    DiagnosticDataProvider* p = gDiag.load();
    return p != nullptr ? *p : fallback;
}

void SetDiagnosticDataProvider(DiagnosticDataProvider* provider) {
    gDiag.store(provider);
}

DeviceInfoProvider* GetDeviceInfoProvider() {
    return gDeviceInfo.load();
}

void SetDeviceInfoProvider(DeviceInfoProvider* provider) {
    gDeviceInfo.store(provider);
}

ConnectivityManager* GetConnectivityManager() {
    return gConnectivity.load();
}

void SetConnectivityManager(ConnectivityManager* manager) {
    gConnectivity.store(manager);
}

CHIP_ERROR DeviceInfoProvider::SetUserLabelList(uint16_t endpoint, const UserLabel* labels,
                                                size_t count) {
    VerifyOrReturnError(count <= kMaxUserLabelListLength && (labels != nullptr || count == 0),
                        CHIP_ERROR_INVALID_ARGUMENT);
    for (size_t i = 0; i < count; ++i)
        VerifyOrReturnError(labels[i].label.size() <= kMaxLabelNameLength &&
                                labels[i].value.size() <= kMaxLabelValueLength,
                            CHIP_ERROR_INVALID_ARGUMENT);
    size_t previous = 0;
    if (GetUserLabelLength(endpoint, previous) != CHIP_NO_ERROR)
        previous = 0;
    for (size_t i = 0; i < count; ++i)
        ReturnErrorOnFailure(SetUserLabelAt(endpoint, i, labels[i]));
    for (size_t i = count; i < previous; ++i)
        (void)DeleteUserLabelAt(endpoint, i);
    return SetUserLabelLength(endpoint, count);
}

CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(uint16_t endpoint) {
    return SetUserLabelList(endpoint, nullptr, 0);
}

CHIP_ERROR DeviceInfoProvider::AppendUserLabel(uint16_t endpoint, const UserLabel& label) {
    VerifyOrReturnError(
        label.label.size() <= kMaxLabelNameLength && label.value.size() <= kMaxLabelValueLength,
        CHIP_ERROR_INVALID_ARGUMENT);
    size_t count = 0;
    if (GetUserLabelLength(endpoint, count) != CHIP_NO_ERROR)
        count = 0;
    VerifyOrReturnError(count < kMaxUserLabelListLength, CHIP_ERROR_NO_MEMORY);
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, count, label));
    return SetUserLabelLength(endpoint, count + 1);
}

}  // namespace chip::DeviceLayer

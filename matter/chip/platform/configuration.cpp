/*
 * Holds the process-wide pointers through which the stack reaches its configuration manager and
 * platform providers, and implements the uptime default and the user label list operations.
 * Setters store a pointer without taking ownership, so the object must outlive its use. The label
 * operations check sizes here, then go through the platform's per-entry and length overrides.
 */
#include "chip/platform/configuration.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "chip/crypto/crypto.h"
#include "chip/system/clock.h"

namespace chip::DeviceLayer {

namespace {

std::atomic<ConfigurationManager*> gConfig{nullptr};
std::atomic<DiagnosticDataProvider*> gDiag{nullptr};
std::atomic<DeviceInfoProvider*> gDeviceInfo{nullptr};
std::atomic<ConnectivityManager*> gConnectivity{nullptr};

}  // namespace

// Dereferences without a null check, so SetConfigurationManager must have run with a real manager
// first.
ConfigurationManager& ConfigurationMgr() {
    return *gConfig.load();
}

void SetConfigurationManager(ConfigurationManager* manager) {
    gConfig.store(manager);
}

CHIP_ERROR DiagnosticDataProvider::GetUpTime(uint64_t& seconds) {
    const uint64_t now = System::Clock::SystemClock().GetMonotonicMilliseconds64().count();
    const uint64_t start = Internal::GetStackStartTimestamp().count();
    // A clock not past the start stamp gives 0 instead of wrapping the unsigned difference; 12500
    // ms now and 3000 ms at start give 9 s.
    seconds = (now > start ? now - start : 0) / 1000;
    return CHIP_NO_ERROR;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    // Keeps the returned reference valid before a provider is set or after null is stored.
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
    // Every label is checked before the first write, so an oversized one leaves the stored list
    // untouched.
    for (size_t i = 0; i < count; ++i)
        VerifyOrReturnError(labels[i].label.size() <= kMaxLabelNameLength &&
                                labels[i].value.size() <= kMaxLabelValueLength,
                            CHIP_ERROR_INVALID_ARGUMENT);
    size_t previous = 0;
    if (GetUserLabelLength(endpoint, previous) != CHIP_NO_ERROR)
        previous = 0;
    for (size_t i = 0; i < count; ++i)
        ReturnErrorOnFailure(SetUserLabelAt(endpoint, i, labels[i]));
    // Drops the tail of a longer old list: going from 5 labels to 2 deletes indexes 2, 3 and 4.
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
    // The entry is written before the length grows, so a failed write leaves the list at its old
    // length.
    ReturnErrorOnFailure(SetUserLabelAt(endpoint, count, label));
    return SetUserLabelLength(endpoint, count + 1);
}

}  // namespace chip::DeviceLayer

/*
 * Holds one process-wide pointer for each kind of provider, with a getter and a setter. The
 * pointers are atomic, so a reader on another thread sees the old or the new one whole. Ownership
 * stays with the installer: replacing a pointer does not delete the previous object.
 */
#include "chip/platform/providers.h"

#include <atomic>

namespace chip {

namespace DeviceLayer {

namespace {
std::atomic<CommissionableDataProvider*> gCommissionable{nullptr};
std::atomic<DeviceInstanceInfoProvider*> gInstanceInfo{nullptr};
}  // namespace

CommissionableDataProvider* GetCommissionableDataProvider() {
    return gCommissionable.load();
}
void SetCommissionableDataProvider(CommissionableDataProvider* p) {
    gCommissionable.store(p);
}
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    return gInstanceInfo.load();
}
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* p) {
    gInstanceInfo.store(p);
}

}  // namespace DeviceLayer

namespace Credentials {

namespace {
std::atomic<DeviceAttestationCredentialsProvider*> gDac{nullptr};
}

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    return gDac.load();
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* p) {
    gDac.store(p);
}

}  // namespace Credentials
}  // namespace chip

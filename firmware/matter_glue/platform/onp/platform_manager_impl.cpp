/*
 * Connects the Matter stack to this platform and brings it up. Install registers the
 * implementations, the log callback and the random source; _InitChipStack then starts storage, the
 * clock and the generic layer in that order, and arms a repeating timer that counts operating
 * hours. _InitChipStack reads the registered system clock, so Install has to come first.
 */
#include "matter_glue/platform/onp/platform_manager_impl.h"

#include "chip/core/logging.h"
#include "chip/crypto/crypto.h"
#include "chip/platform/configuration.h"
#include "chip/storage/storage.h"
#include "matter_glue/platform/onp/configuration_manager_impl.h"
#include "matter_glue/platform/onp/connectivity_manager_impl.h"
#include "matter_glue/platform/onp/diagnostic_data_provider_impl.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"
#include "matter_glue/platform/onp/system_layer_impl_vesk.h"
#include "matter_glue/platform/onp/system_time_support.h"
#include "vesk_hal/random.h"

namespace chip::DeviceLayer {

PlatformManagerImpl PlatformManagerImpl::sInstance;

namespace {

// The stack's random bytes come straight from the application core's generator; there is no
// deterministic generator in between.
int HardwareRandom(uint8_t* buf, size_t len) {
    // The generator takes a 32-bit length, so a longer request is split; a zero length returns
    // success without touching buf.
    while (len > 0) {
        const uint32_t chunk = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
        vesk_hal_random_fill_buf(buf, chunk);
        buf += chunk;
        len -= chunk;
    }
    return 0;
}

}  // namespace

void PlatformManagerImpl::Install() {
    SetPlatformManager(&sInstance);
    System::Clock::Internal::SetSystemClock(&System::Clock::gClockImpl);
    PersistedStorage::SetKeyValueStoreManager(&PersistedStorage::KeyValueStoreMgrImpl());
    SetConfigurationManager(&ConfigurationMgrImpl());
    SetConnectivityManager(&ConnectivityMgrImpl());
    SetDiagnosticDataProvider(&GetDiagnosticDataProviderImpl());
    Logging::SetLogRedirectCallback(Logging::Platform::LogV);
    Crypto::SetRandomSource(HardwareRandom);
}

CHIP_ERROR PlatformManagerImpl::_InitChipStack() {
    CreateStackLock();  // the key-value store's cleanup thread takes it
    // Called without the stack lock, because Init may wait for a cleanup thread that needs it.
    ReturnErrorOnFailure(PersistedStorage::KeyValueStoreMgrImpl().Init());
    ReturnErrorOnFailure(System::Clock::gClockImpl.InitClock_RealTime());
    ReturnErrorOnFailure(GenericPlatformManagerImpl_Vesk::_InitChipStack());
    mStartTime = System::Clock::SystemClock().GetMonotonicTimestamp();
    // The generic layer is running by now, so the timer is armed under the lock like other access
    // to the stack.
    LockChipStack();
    const CHIP_ERROR err = System::SystemLayerImpl().StartTimer(
        System::Clock::Timeout(kOperationalHoursPeriodMs), UpdateOperationalHours, nullptr);
    UnlockChipStack();
    return err;
}

void PlatformManagerImpl::_Shutdown() {
    // Connectivity stops first, while the generic layer it runs on is still up; without a
    // registered manager this step is skipped.
    if (ConnectivityManager* connectivity = GetConnectivityManager())
        connectivity->Shutdown();
    GenericPlatformManagerImpl_Vesk::_Shutdown();
}

// Adds one to the stored total per period and arms itself again, even after a failed read, so one
// error does not end the counting. Time since the last tick is not counted across a restart.
void PlatformManagerImpl::UpdateOperationalHours(System::Layer* layer, void* appState) {
    uint32_t hours = 0;
    if (ConfigurationMgr().GetTotalOperationalHours(hours) == CHIP_NO_ERROR) {
        (void)ConfigurationMgr().StoreTotalOperationalHours(hours + 1);
    } else {
        ChipLogError(DeviceLayer, "Failed to get total operational hours of the Node");
    }
    (void)layer->StartTimer(System::Clock::Timeout(kOperationalHoursPeriodMs),
                            UpdateOperationalHours, appState);
}

}  // namespace chip::DeviceLayer

/*
 * Adds the device's own behaviour to the generic configuration manager: a boot counted after the
 * generic start, the version as text, counters picked by the low byte of their key, and a factory
 * reset queued as work rather than run in the caller.
 */
#include "matter_glue/platform/onp/configuration_manager_impl.h"

#include <cstdio>

#include "chip/core/logging.h"
#include "chip/platform/generic_configuration_manager_impl.h"
#include "matter_glue/platform/onp/key_value_store_manager_impl.h"

namespace chip::DeviceLayer {

// Explicit instantiation: the generic manager's member code for SilabsConfig is emitted here.
template class Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig>;

ConfigurationManagerImpl ConfigurationManagerImpl::sInstance;

CHIP_ERROR ConfigurationManagerImpl::Init() {
    ReturnErrorOnFailure(GenericConfigurationManagerImpl::Init());
    return IncreaseBootCount();
}

CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    const CHIP_ERROR err = C::ReadConfigValue(C::kCounterKey_RebootCount, count);
    // A missing counter is no error: count starts at 0, so the first boot writes 1. Other read
    // errors end here, before the stored count can be overwritten.
    if (err != CHIP_NO_ERROR && err != CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND)
        return err;
    return C::WriteConfigValue(C::kCounterKey_RebootCount, count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    const int n = snprintf(buf, bufSize, "%zu", static_cast<size_t>(kSoftwareVersion));
    // snprintf returns the length without the terminator, so n equal to bufSize means the text was
    // cut: "3" needs a bufSize of 2.
    return n > 0 && static_cast<size_t>(n) < bufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(uint32_t key, uint32_t& value) {
    // Keys that differ only above the low byte share one counter: 0x0105 and 0x0005 both give
    // index 5.
    return NotFound(C::ReadConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value));
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(uint32_t key, uint32_t value) {
    return C::WriteConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
}

void ConfigurationManagerImpl::InitiateFactoryReset() {
    (void)PlatformMgr().ScheduleWork(DoFactoryReset, 0);
}

void ConfigurationManagerImpl::DoFactoryReset(intptr_t arg) {
    (void)arg;
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    // A failure here is only logged; the key-value store is erased all the same.
    const CHIP_ERROR err = C::FactoryResetConfig();
    if (err != CHIP_NO_ERROR)
        ChipLogError(DeviceLayer, "Factory reset failed: %s", err.AsString());
    (void)PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
}

}  // namespace chip::DeviceLayer

// The device's configuration manager: the stack's generic one over the typed NVM values, with
// the boot count, the operational hours, the persisted counters and the factory reset.
// Matter thread.
#pragma once

#include "chip/platform/configuration.h"
#include "matter_glue/platform/onp/silabs_config.h"

namespace chip::DeviceLayer {

class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
  public:
    static constexpr uint32_t kSoftwareVersion = 3;

    // The generic start (the unique id is made once), then one more boot counted.
    CHIP_ERROR Init() override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override {
        version = kSoftwareVersion;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    // The persisted counter with index key & 0xFF; a missing one:
    // PERSISTED_STORAGE_VALUE_NOT_FOUND.
    CHIP_ERROR ReadPersistedStorageValue(uint32_t key, uint32_t& value);
    CHIP_ERROR WritePersistedStorageValue(uint32_t key, uint32_t value);
    // Hands DoFactoryReset to the Matter thread.
    void InitiateFactoryReset() override;
    // Runtime configuration and the whole key-value store go; factory data and counters stay.
    static void DoFactoryReset(intptr_t arg);

    static ConfigurationManagerImpl sInstance;

  private:
    using C = Internal::SilabsConfig;
    CHIP_ERROR IncreaseBootCount();
    // The generic code expects PERSISTED_STORAGE_VALUE_NOT_FOUND for a missing value.
    static CHIP_ERROR NotFound(CHIP_ERROR err) {
        return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND
                   ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND
                   : err;
    }
    CHIP_ERROR ReadConfigValue(Key k, bool& v) override {
        return NotFound(C::ReadConfigValue(k, v));
    }
    CHIP_ERROR ReadConfigValue(Key k, uint32_t& v) override {
        return NotFound(C::ReadConfigValue(k, v));
    }
    CHIP_ERROR ReadConfigValue(Key k, uint64_t& v) override {
        return NotFound(C::ReadConfigValue(k, v));
    }
    CHIP_ERROR ReadConfigValueStr(Key k, char* b, size_t n, size_t& l) override {
        return NotFound(C::ReadConfigValueStr(k, b, n, l));
    }
    CHIP_ERROR ReadConfigValueBin(Key k, uint8_t* b, size_t n, size_t& l) override {
        return NotFound(C::ReadConfigValueBin(k, b, n, l));
    }
    CHIP_ERROR WriteConfigValue(Key k, bool v) override { return C::WriteConfigValue(k, v); }
    CHIP_ERROR WriteConfigValue(Key k, uint32_t v) override { return C::WriteConfigValue(k, v); }
    CHIP_ERROR WriteConfigValue(Key k, uint64_t v) override { return C::WriteConfigValue(k, v); }
    CHIP_ERROR WriteConfigValueStr(Key k, const char* s, size_t n) override {
        return C::WriteConfigValueStr(k, s, n);
    }
    CHIP_ERROR WriteConfigValueBin(Key k, const uint8_t* d, size_t n) override {
        return C::WriteConfigValueBin(k, d, n);
    }
};

inline ConfigurationManagerImpl& ConfigurationMgrImpl() {
    return ConfigurationManagerImpl::sInstance;
}

}  // namespace chip::DeviceLayer

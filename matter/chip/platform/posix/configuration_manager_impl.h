// The host's configuration: typed values in the key-value store under "cfg/" keys, and the
// configuration manager over them. Stack thread only.
#pragma once
#include "chip/platform/configuration.h"
#include "chip/platform/posix/kvs_file.h"

namespace chip::DeviceLayer {

namespace Internal {

// Stateless access to the store, used both as the template argument of the generic manager and
// directly by ConfigurationManagerImpl. The type of val selects the overload and with it the
// stored width: 1 byte for bool, 4 for uint32_t, 8 for uint64_t. A key must therefore be read with
// the type it was written with.
class PosixConfig {
  public:
    using Key = const char*;
    // These strings are the names in the store, so changing one cuts the device off from the value
    // saved under the old name. A new key also needs an entry in kAllKeys if FactoryResetConfig is
    // to clear it.
    static constexpr Key kConfigKey_UniqueId = "cfg/uid";
    static constexpr Key kConfigKey_CountryCode = "cfg/cc";
    static constexpr Key kConfigKey_RegulatoryLocation = "cfg/rl";
    static constexpr Key kConfigKey_FailSafeArmed = "cfg/fs";
    static constexpr Key kCounterKey_RebootCount = "cfg/rc";
    static constexpr Key kCounterKey_TotalOperationalHours = "cfg/oh";

    static CHIP_ERROR ReadConfigValue(Key key, bool& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint32_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint64_t& val);
    // bufSize includes the terminator, which outLen does not count.
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    static CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen);
    static CHIP_ERROR WriteConfigValue(Key key, bool val);
    static CHIP_ERROR WriteConfigValue(Key key, uint32_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint64_t val);
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen);
    static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen);
    static CHIP_ERROR ClearConfigValue(Key key);
    // Clears every configuration value.
    static CHIP_ERROR FactoryResetConfig();
};

}  // namespace Internal

// Connects the generic manager, which reaches storage through virtual methods, to the static
// functions of PosixConfig.
class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::PosixConfig> {
  public:
    // kvs: erased whole by a factory reset (null: only the configuration values go).
    ConfigurationManagerImpl(uint32_t softwareVersion, const char* softwareVersionString,
                             PersistedStorage::KeyValueStoreManagerImplFile* kvs)
        : mSoftwareVersion(softwareVersion),
          mSoftwareVersionString(softwareVersionString),
          mKvs(kvs) {}

    // The generic start, then one more boot counted.
    CHIP_ERROR Init() override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override {
        version = mSoftwareVersion;
        return CHIP_NO_ERROR;
    }
    // Fails with CHIP_ERROR_BUFFER_TOO_SMALL rather than truncating the string.
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    // Returns nothing, so a caller learns of a failed reset only from the log.
    void InitiateFactoryReset() override;

  private:
    using C = Internal::PosixConfig;
    // The C:: qualifier selects the static function in this and the following forwarders; without
    // it the call would resolve to the override itself and recurse.
    CHIP_ERROR ReadConfigValue(Key k, bool& v) override { return C::ReadConfigValue(k, v); }
    CHIP_ERROR ReadConfigValue(Key k, uint32_t& v) override { return C::ReadConfigValue(k, v); }
    CHIP_ERROR ReadConfigValue(Key k, uint64_t& v) override { return C::ReadConfigValue(k, v); }
    CHIP_ERROR ReadConfigValueStr(Key k, char* b, size_t n, size_t& l) override {
        return C::ReadConfigValueStr(k, b, n, l);
    }
    CHIP_ERROR ReadConfigValueBin(Key k, uint8_t* b, size_t n, size_t& l) override {
        return C::ReadConfigValueBin(k, b, n, l);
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

    uint32_t mSoftwareVersion;
    // Only the pointer is kept, so the string must outlive this object.
    const char* mSoftwareVersionString;
    // Not owned: the class never deletes it, and it must stay valid for as long as a factory reset
    // can be requested.
    PersistedStorage::KeyValueStoreManagerImplFile* mKvs;
};

}  // namespace chip::DeviceLayer

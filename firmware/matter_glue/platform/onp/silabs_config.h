// Typed configuration values of the Matter stack as objects of the NVM service, in the key range
// between its two user ranges: 0x872xx factory data, 0x873xx runtime configuration (what a
// factory reset clears), 0x874xx counters, 0x875xx the key-value store, 0x876xx its bookkeeping.
// Integers are little-endian and read back only at their exact size. Matter thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"

namespace chip::DeviceLayer::Internal {

class SilabsConfig {
  public:
    using Key = uint32_t;

    static constexpr Key kMatterFactory_KeyBase = 0x87200;
    static constexpr Key kMatterConfig_KeyBase = 0x87300;
    static constexpr Key kMatterCounter_KeyBase = 0x87400;
    static constexpr Key kMatterKvs_KeyBase = 0x87500;
    static constexpr Key kMatterMeta_KeyBase = 0x87600;
    static constexpr Key kMinConfigKey_MatterFactory = kMatterFactory_KeyBase;
    static constexpr Key kMaxConfigKey_MatterKvs = 0x876FF;

    static constexpr Key kConfigKey_SerialNum = 0x87200;
    static constexpr Key kConfigKey_ManufacturingDate = 0x87204;
    static constexpr Key kConfigKey_HardwareVersion = 0x87218;
    static constexpr Key kConfigKey_DacProviderBase = 0x87220;  // eight 32-bit values
    static constexpr Key kConfigKey_FailSafeArmed = 0x87306;
    static constexpr Key kConfigKey_HardwareVersion_Legacy = 0x87308;
    static constexpr Key kConfigKey_RegulatoryLocation = 0x87309;
    static constexpr Key kConfigKey_CountryCode = 0x8730A;
    static constexpr Key kConfigKey_UniqueId = 0x87318;
    static constexpr Key kCounterKey_RebootCount = 0x87321;
    static constexpr Key kCounterKey_TotalOperationalHours = 0x87322;
    static constexpr Key kConfigKey_KvsKeyMap = 0x87500;
    static constexpr Key kConfigKey_KvsFirstKey = 0x87501;
    static constexpr Key kConfigKey_KvsLastKey = 0x875FF;
    // The migration version; kept clear of the counters at 0x874xx. Older stores kept it there.
    static constexpr Key kConfigKey_MigrationVersion = 0x87600;
    static constexpr Key kConfigKey_MigrationVersion_Legacy = 0x87403;
    static constexpr Key kLastRuntimeConfigKey = 0x87322;

    static constexpr Key CounterKey(uint8_t idx) { return kMatterCounter_KeyBase + idx; }

    // Opens record "nvm" (waits for it); once, before any other call.
    static CHIP_ERROR Init();

    // Absent or invalid key: CONFIG_NOT_FOUND; another stored size: INVALID_ARGUMENT; a failed
    // read: INTERNAL.
    static CHIP_ERROR ReadConfigValue(Key key, bool& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint16_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint32_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint64_t& val);
    // Terminated text in buf; a stored value that does not fit with its terminator:
    // BUFFER_TOO_SMALL; a stored empty object: INVALID_STRING_LENGTH. A null buf asks for the
    // length only.
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    // From offset on; BUFFER_TOO_SMALL, with what fits delivered, when more remains.
    static CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen,
                                         size_t offset = 0);
    static CHIP_ERROR ReadConfigValueCounter(uint8_t idx, uint32_t& val);

    static CHIP_ERROR WriteConfigValue(Key key, bool val);
    static CHIP_ERROR WriteConfigValue(Key key, uint16_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint32_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint64_t val);
    // strLen 0: strlen(str); the empty string is stored as one NUL byte.
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen = 0);
    static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen);
    static CHIP_ERROR WriteConfigValueCounter(uint8_t idx, uint32_t val);

    // A missing object is success.
    static CHIP_ERROR ClearConfigValue(Key key);
    static bool ConfigValueExists(Key key);
    static bool ConfigValueExists(Key key, size_t& dataLen);
    // Clears the runtime configuration, stopping at the first failure.
    static CHIP_ERROR FactoryResetConfig();
    static bool ValidConfigKey(Key key);
};

}  // namespace chip::DeviceLayer::Internal

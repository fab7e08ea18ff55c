// Device configuration the stack reads (versions, country code, reboot count, unique id) and
// the diagnostics and device-info providers. GenericConfigurationManagerImpl keeps the
// writable parts in the key-value store. Stack thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/storage/storage.h"

namespace chip::DeviceLayer {

class ConfigurationManager {
  public:
    virtual ~ConfigurationManager() = default;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) = 0;
    // Terminated text of at most bufSize - 1 characters.
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    // Two letters, "XX" when none was stored.
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& count) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t count) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR GetLocationCapability(uint8_t& capability) = 0;
    // A fail-safe was armed when the device last stopped (its changes must be rolled back).
    virtual CHIP_ERROR GetFailSafeArmed(bool& armed) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool armed) = 0;
    // Clears what the manager stored (factory reset).
    virtual void ClearStoredConfiguration() = 0;
    // The platform's factory reset: erase the key-value store and restart. Stack thread.
    virtual void InitiateFactoryReset() { ClearStoredConfiguration(); }
};

// The writable settings in the server's persistent storage; versions come from the builder.
class GenericConfigurationManagerImpl : public ConfigurationManager {
  public:
    CHIP_ERROR Init(PersistentStorageDelegate* storage, uint32_t softwareVersion,
                    const char* softwareVersionString);
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override;
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override;
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override;
    CHIP_ERROR GetRebootCount(uint32_t& count) override;
    CHIP_ERROR StoreRebootCount(uint32_t count) override;
    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override;
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override;
    CHIP_ERROR GetLocationCapability(uint8_t& capability) override;
    CHIP_ERROR GetFailSafeArmed(bool& armed) override;
    CHIP_ERROR SetFailSafeArmed(bool armed) override;
    void ClearStoredConfiguration() override;

  private:
    PersistentStorageDelegate* mStorage = nullptr;
    uint32_t mSoftwareVersion = 0;
    const char* mSoftwareVersionString = "";
};

ConfigurationManager& ConfigurationMgr();
void SetConfigurationManager(ConfigurationManager* manager);

// Network interface and boot facts for General Diagnostics.
class DiagnosticDataProvider {
  public:
    virtual ~DiagnosticDataProvider() = default;
    virtual CHIP_ERROR GetRebootCount(uint16_t& count) {
        (void)count;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetUpTime(uint64_t& seconds);
    // BootReasonEnum: 0 unspecified, 1 power-on reboot, ..., 6 software update completed.
    virtual CHIP_ERROR GetBootReason(uint8_t& reason) {
        reason = 0;
        return CHIP_NO_ERROR;
    }
};

DiagnosticDataProvider& GetDiagnosticDataProvider();
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);

// User labels and similar per-endpoint data; the server hands it its storage.
class DeviceInfoProvider {
  public:
    virtual ~DeviceInfoProvider() = default;
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

  protected:
    PersistentStorageDelegate* mStorage = nullptr;
};

DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

}  // namespace chip::DeviceLayer

// Device configuration the stack reads (versions, country code, reboot count, unique id) and
// the diagnostics and device-info providers. GenericConfigurationManagerImpl keeps the
// writable parts in the key-value store. Stack thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/platform/platform_manager.h"
#include "chip/storage/storage.h"

namespace chip::DeviceLayer {

class ConfigurationManager {
  public:
    virtual ~ConfigurationManager() = default;
    // Once at start (after the key-value store): makes the unique id, counts the boot.
    virtual CHIP_ERROR Init() = 0;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& version) = 0;
    // Terminated text of at most bufSize - 1 characters.
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    // Two letters, "XX" when none was stored.
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& count) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t count) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) = 0;
    virtual CHIP_ERROR GetBootReason(uint32_t& reason) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR GetLocationCapability(uint8_t& capability) = 0;
    // Six bytes; UNSUPPORTED_CHIP_FEATURE where there is none.
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;
    // A fail-safe was armed when the device last stopped (its changes must be rolled back).
    virtual CHIP_ERROR GetFailSafeArmed(bool& armed) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool armed) = 0;
    virtual bool CanFactoryReset() = 0;
    // The platform's factory reset (erase the stored state); stack thread.
    virtual void InitiateFactoryReset() = 0;
};

namespace Internal {

// The configuration manager over a platform's typed store. ConfigClass names the keys
// (kConfigKey_UniqueId, kConfigKey_CountryCode, kConfigKey_RegulatoryLocation,
// kConfigKey_FailSafeArmed, kCounterKey_RebootCount, kCounterKey_TotalOperationalHours) of
// its Key type and offers ClearConfigValue(Key) and FactoryResetConfig(); the platform's
// implementation forwards the Read/Write operations to it.
template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
  public:
    using Key = typename ConfigClass::Key;

    CHIP_ERROR Init() override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& version) override {
        version = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override;
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override;
    CHIP_ERROR GetRebootCount(uint32_t& count) override;
    CHIP_ERROR StoreRebootCount(uint32_t count) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override;
    CHIP_ERROR GetBootReason(uint32_t& reason) override {
        reason = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override;
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override;
    CHIP_ERROR GetLocationCapability(uint8_t& capability) override {
        capability = 2;  // indoor and outdoor
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override {
        (void)buf;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    CHIP_ERROR GetFailSafeArmed(bool& armed) override;
    CHIP_ERROR SetFailSafeArmed(bool armed) override;
    bool CanFactoryReset() override { return true; }

  protected:
    // Missing values: PERSISTED_STORAGE_VALUE_NOT_FOUND (or the platform's not-found code).
    virtual CHIP_ERROR ReadConfigValue(Key key, bool& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize,
                                          size_t& outLen) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, bool val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint32_t val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint64_t val) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) = 0;
    virtual CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) = 0;
};

}  // namespace Internal

ConfigurationManager& ConfigurationMgr();
void SetConfigurationManager(ConfigurationManager* manager);

// One IP interface as General Diagnostics lists it; the provider owns the chain it hands out.
struct NetworkInterface {
    char name[14] = {};  // terminated, at most 13 characters
    bool isOperational = false;
    uint8_t hardwareAddress[8] = {};
    uint8_t hardwareAddressLength = 0;
    uint8_t type =
        0;  // InterfaceTypeEnum: 0 unspecified, 1 Wi-Fi, 2 Ethernet, 3 cellular, 4 Thread
    uint8_t ipv6Addresses[8][16] = {};
    uint8_t ipv6AddressCount = 0;
    uint8_t ipv4Addresses[4][4] = {};
    uint8_t ipv4AddressCount = 0;
    NetworkInterface* next = nullptr;
};

// Frees a chain of heap-allocated interfaces (what providers hand out and take back).
inline void DeleteNetworkInterfaces(NetworkInterface* interfaces) {
    while (interfaces != nullptr) {
        NetworkInterface* next = interfaces->next;
        delete interfaces;
        interfaces = next;
    }
}

struct ThreadMetrics {
    uint64_t id = 0;
    const char* name = nullptr;
    ThreadMetrics* next = nullptr;
};

// Boot, fault, heap and interface facts for General Diagnostics. Every query not overridden
// answers UNSUPPORTED_CHIP_FEATURE.
class DiagnosticDataProvider {
  public:
    virtual ~DiagnosticDataProvider() = default;
    virtual bool SupportsWatermarks() { return false; }
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t& bytes) { return Unsupported(bytes); }
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t& bytes) { return Unsupported(bytes); }
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t& bytes) { return Unsupported(bytes); }
    virtual CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // A chain released with ReleaseThreadMetrics; null for none.
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** out) {
        *out = nullptr;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual void ReleaseThreadMetrics(ThreadMetrics* metrics) { (void)metrics; }
    virtual CHIP_ERROR GetRebootCount(uint16_t& count) { return Unsupported(count); }
    // Seconds since boot; by default since the platform manager started the stack (the host's
    // monotonic clock counts from the host's own boot, not the device's).
    virtual CHIP_ERROR GetUpTime(uint64_t& seconds);
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) { return Unsupported(hours); }
    // BootReasonEnum: 0 unspecified, 1 power-on reboot, ..., 6 software update completed.
    virtual CHIP_ERROR GetBootReason(uint8_t& reason) {
        reason = 0;
        return CHIP_NO_ERROR;
    }
    // Active faults as enum values; count in, capacity; out, the number written.
    virtual CHIP_ERROR GetActiveHardwareFaults(uint8_t* faults, size_t& count) {
        return NoFaults(faults, count);
    }
    virtual CHIP_ERROR GetActiveRadioFaults(uint8_t* faults, size_t& count) {
        return NoFaults(faults, count);
    }
    virtual CHIP_ERROR GetActiveNetworkFaults(uint8_t* faults, size_t& count) {
        return NoFaults(faults, count);
    }
    // A chain released with ReleaseNetworkInterfaces; null for none.
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** out) {
        *out = nullptr;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    virtual void ReleaseNetworkInterfaces(NetworkInterface* interfaces) { (void)interfaces; }

  private:
    template <typename T>
    static CHIP_ERROR Unsupported(T& out) {
        out = 0;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    static CHIP_ERROR NoFaults(uint8_t* faults, size_t& count) {
        (void)faults;
        count = 0;
        return CHIP_NO_ERROR;
    }
};

DiagnosticDataProvider& GetDiagnosticDataProvider();
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);

// Per-endpoint user labels (the platform keeps them in the storage the server hands it).
class DeviceInfoProvider {
  public:
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;
    static constexpr size_t kMaxUserLabelListLength = 10;

    struct UserLabel {
        CharSpan label;
        CharSpan value;
    };

    virtual ~DeviceInfoProvider() = default;
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

    // Replaces the endpoint's list; labels beyond what the platform can store are refused.
    CHIP_ERROR SetUserLabelList(uint16_t endpoint, const UserLabel* labels, size_t count);
    CHIP_ERROR ClearUserLabelList(uint16_t endpoint);
    CHIP_ERROR AppendUserLabel(uint16_t endpoint, const UserLabel& label);
    // fn(label, value) for each stored label in order, texts of at most 16 characters; stops
    // at the first one that cannot be read.
    template <typename F>
    void ForEachUserLabel(uint16_t endpoint, F&& fn) {
        size_t count = 0;
        if (GetUserLabelLength(endpoint, count) != CHIP_NO_ERROR)
            return;
        for (size_t i = 0; i < count; ++i) {
            char label[kMaxLabelNameLength + 1], value[kMaxLabelValueLength + 1];
            if (GetUserLabelAt(endpoint, i, label, value) != CHIP_NO_ERROR)
                return;
            fn(CharSpan(label, strlen(label)), CharSpan(value, strlen(value)));
        }
    }

  protected:
    virtual CHIP_ERROR SetUserLabelLength(uint16_t endpoint, size_t length) = 0;
    virtual CHIP_ERROR GetUserLabelLength(uint16_t endpoint, size_t& length) = 0;
    virtual CHIP_ERROR SetUserLabelAt(uint16_t endpoint, size_t index, const UserLabel& label) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(uint16_t endpoint, size_t index) = 0;
    // Terminated texts, cut to their maximum lengths.
    virtual CHIP_ERROR GetUserLabelAt(uint16_t endpoint, size_t index,
                                      char (&label)[kMaxLabelNameLength + 1],
                                      char (&value)[kMaxLabelValueLength + 1]) = 0;

    PersistentStorageDelegate* mStorage = nullptr;
};

DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

// The platform's network connectivity (Wi-Fi on the chip): told of platform events by the
// platform manager's generic dispatch.
class ConnectivityManager : public PlatformEventReceiver {
  public:
    CHIP_ERROR Init() { return _Init(); }
    void Shutdown() { _Shutdown(); }
    void OnPlatformEvent(const ChipDeviceEvent* event) override { _OnPlatformEvent(event); }
    // The stack's transports run over UDP only.
    bool IsUDPSupported() const { return true; }
    bool IsBLESupported() const { return false; }
    bool IsThreadSupported() const { return false; }
    virtual bool IsWiFiStationConnected() = 0;

  protected:
    virtual CHIP_ERROR _Init() = 0;
    virtual void _Shutdown() = 0;
    virtual void _OnPlatformEvent(const ChipDeviceEvent* event) { (void)event; }
};

// Null until the platform installs one.
ConnectivityManager* GetConnectivityManager();
void SetConnectivityManager(ConnectivityManager* manager);

}  // namespace chip::DeviceLayer

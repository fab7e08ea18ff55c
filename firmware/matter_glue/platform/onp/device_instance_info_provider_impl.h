// The device's identity for Basic Information: vendor, product, serial number and
// manufacturing date from the key store's MatterDeviceInfo records (written at provisioning),
// the hardware version from the other side's Initialization frame. Text records may be stored
// with or without a terminator; what is handed out always ends at the first NUL, within the
// caller's buffer and the attribute's maximum length. Getters and SetHardwareVersion run on the
// Matter thread (or with the stack lock held).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/platform/providers.h"

namespace chip::DeviceLayer::ONP {

class DeviceInstanceInfoProviderImpl final : public DeviceInstanceInfoProvider {
  public:
    // Characters of the hardware version string kept, the terminator not counted.
    static constexpr size_t kHardwareVersionStringLength = 19;

    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    // INCORRECT_STATE until SetHardwareVersion gave a non-empty string.
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) override;

    // string: at most kHardwareVersionStringLength characters are kept; a null string is a
    // failed check.
    void SetHardwareVersion(uint16_t number, const char* string);

  private:
    uint16_t m_hw_version = 0;                                     // from the Initialization frame
    char m_hw_version_str[kHardwareVersionStringLength + 1] = {};  // NUL-terminated
};

// The port's single instance, for SetDeviceInstanceInfoProvider.
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
// The same instance with its setter, for the Initialization frame.
DeviceInstanceInfoProviderImpl& GetDeviceInstanceInfoProviderImpl();

}  // namespace chip::DeviceLayer::ONP

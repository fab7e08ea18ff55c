// User labels, fixed labels, locales and calendar types of the device. User labels live in the
// key-value store through the server's storage delegate: "g/userlbl/<endpoint>" holds the count
// (4 bytes, little-endian), "g/userlbl/<endpoint>/<index>" one label as a TLV structure (tag 0
// label, tag 1 value), endpoint and index in lower-case hexadecimal. There are no fixed labels.
// Matter thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/platform/configuration.h"

namespace chip::DeviceLayer::ONP {

class DeviceInfoProviderImpl final : public DeviceInfoProvider {
  public:
    // Bytes of one encoded label at most.
    static constexpr size_t kUserLabelTLVMaxSize = 42;

    // A fixed list walked once: Next gives each item in order, then false.
    template <typename T>
    class Iterator {
      public:
        Iterator(const T* items, size_t count) : mItems(items), mCount(count) {}
        size_t Count() const { return mCount; }
        bool Next(T& item) {
            if (mIndex >= mCount)
                return false;
            item = mItems[mIndex++];
            return true;
        }

      private:
        const T* mItems;
        size_t mCount;
        size_t mIndex = 0;
    };

    size_t GetFixedLabelCount(uint16_t endpoint) const {
        (void)endpoint;
        return 0;
    }
    // "en-US", "zh-CN", "ru-RU".
    static Iterator<CharSpan> SupportedLocales();
    // Calendar type enumeration values: Gregorian (4) only.
    static Iterator<uint8_t> SupportedCalendarTypes();

    // INCORRECT_STATE until the server's storage delegate was given.
    CHIP_ERROR SetUserLabelLength(uint16_t endpoint, size_t length) override;
    CHIP_ERROR GetUserLabelLength(uint16_t endpoint, size_t& length) override;
    // INVALID_ARGUMENT for an index beyond 32 bits.
    CHIP_ERROR SetUserLabelAt(uint16_t endpoint, size_t index, const UserLabel& label) override;
    CHIP_ERROR DeleteUserLabelAt(uint16_t endpoint, size_t index) override;
    CHIP_ERROR GetUserLabelAt(uint16_t endpoint, size_t index,
                              char (&label)[kMaxLabelNameLength + 1],
                              char (&value)[kMaxLabelValueLength + 1]) override;
};

// The port's single instance, for SetDeviceInfoProvider.
DeviceInfoProvider* GetDeviceInfoProvider();

}  // namespace chip::DeviceLayer::ONP

// The GATT server's database: attributes by handle (services, characteristic declarations,
// values and descriptors) with their permissions. UUIDs and values are kept as they go on the
// air (little-endian). Built once by the owner before a connection; not thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_nwp::ble {

struct Uuid {
    uint8_t length = 0;      // 2 or 16
    uint8_t bytes[16] = {};  // as on the air: least significant octet first

    static Uuid from16(uint16_t value);
    // A 128-bit UUID from its air bytes.
    static Uuid from128(const uint8_t (&le)[16]);
    bool is16(uint16_t value) const;
    bool operator==(const Uuid& other) const;
};

inline constexpr uint16_t kUuidPrimaryService = 0x2800;
inline constexpr uint16_t kUuidSecondaryService = 0x2801;
inline constexpr uint16_t kUuidCharacteristic = 0x2803;
inline constexpr uint16_t kUuidCccd = 0x2902;

// Characteristic properties (the declaration's first octet).
enum : uint8_t {
    kPropRead = 0x02,
    kPropWriteWithoutResponse = 0x04,
    kPropWrite = 0x08,
    kPropNotify = 0x10,
    kPropIndicate = 0x20,
};

// Attribute permissions.
enum : uint8_t {
    kPermRead = 0x01,
    kPermWrite = 0x02,
    kPermEncrypted = 0x04,  // both need an encrypted link
};

struct Attribute {
    uint16_t handle = 0;
    Uuid type;
    uint8_t permissions = 0;
    uint8_t properties = 0;   // of the characteristic this value belongs to (value attributes)
    uint16_t max_length = 0;  // the longest value a write may leave
    bool deferred = false;    // reads and writes (CCCDs too) are answered by the owner
    std::vector<uint8_t> value;
};

class GattDatabase {
  public:
    // Handles must grow: false for one at or below the last, or 0.
    bool add_service(uint16_t handle, const Uuid& uuid, bool primary = true);
    // The declaration at handle and the value at handle + 1; the declaration's value is 5 or 19
    // octets (properties, value handle, UUID).
    bool add_characteristic(uint16_t handle, const Uuid& uuid, uint8_t properties,
                            uint8_t permissions, uint16_t max_length,
                            const std::vector<uint8_t>& initial = {});
    // A CCCD (2 octets, written with encryption) after the characteristic at value_handle.
    bool add_cccd(uint16_t handle);
    bool add_attribute(const Attribute& attribute);

    Attribute* find(uint16_t handle);
    const std::vector<Attribute>& attributes() const { return mAttributes; }
    // The last handle of the service (or characteristic) group that starts at index i.
    uint16_t group_end(size_t index) const;

  private:
    std::vector<Attribute> mAttributes;  // by handle, ascending
};

}  // namespace vesk_nwp::ble

/*
 * Builds the attribute table that a GATT server answers from, and compares UUIDs of either width.
 * The add calls for services, characteristics and CCCDs all funnel into add_attribute, which only
 * appends, so they must be made in handle order. That order is what lets group_end work out a
 * group's extent from the next declaration in the vector.
 */
#include "gatt_database.h"

#include <cstring>

namespace vesk_nwp::ble {

Uuid Uuid::from16(uint16_t value) {
    Uuid u;
    u.length = 2;
    u.bytes[0] = static_cast<uint8_t>(value);
    u.bytes[1] = static_cast<uint8_t>(value >> 8);
    return u;
}

Uuid Uuid::from128(const uint8_t (&le)[16]) {
    Uuid u;
    u.length = 16;
    memcpy(u.bytes, le, 16);
    return u;
}

// Matches the two-octet form only: a 128-bit UUID on the base gives false here, though operator==
// would call the two equal.
bool Uuid::is16(uint16_t value) const {
    return length == 2 && bytes[0] == static_cast<uint8_t>(value) &&
           bytes[1] == static_cast<uint8_t>(value >> 8);
}

bool Uuid::operator==(const Uuid& other) const {
    // A 16-bit UUID equals its 128-bit form on the Bluetooth base UUID.
    static constexpr uint8_t BASE[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                         0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto widen = [](const Uuid& u, uint8_t(&out)[16]) {
        if (u.length == 16) {
            memcpy(out, u.bytes, 16);
            return;
        }
        // The 16-bit value replaces octets 12 and 13 of the base: 0x2902, held as 02 29, gives
        // out[12] = 0x02 and out[13] = 0x29.
        memcpy(out, BASE, 16);
        out[12] = u.bytes[0];
        out[13] = u.bytes[1];
    };
    uint8_t a[16], b[16];
    widen(*this, a);
    widen(other, b);
    return memcmp(a, b, 16) == 0;
}

bool GattDatabase::add_attribute(const Attribute& attribute) {
    // Comparing with the last entry is enough, since every earlier one passed the same test. Gaps
    // between handles are allowed.
    if (attribute.handle == 0 ||
        (!mAttributes.empty() && attribute.handle <= mAttributes.back().handle))
        return false;
    mAttributes.push_back(attribute);
    return true;
}

bool GattDatabase::add_service(uint16_t handle, const Uuid& uuid, bool primary) {
    Attribute a;
    a.handle = handle;
    a.type = Uuid::from16(primary ? kUuidPrimaryService : kUuidSecondaryService);
    a.permissions = kPermRead;
    a.value.assign(uuid.bytes, uuid.bytes + uuid.length);
    return add_attribute(a);
}

bool GattDatabase::add_characteristic(uint16_t handle, const Uuid& uuid, uint8_t properties,
                                      uint8_t permissions, uint16_t max_length,
                                      const std::vector<uint8_t>& initial) {
    // The value takes handle + 1, which would wrap to 0 here.
    if (handle == 0xFFFF)
        return false;
    Attribute declaration;
    declaration.handle = handle;
    declaration.type = Uuid::from16(kUuidCharacteristic);
    declaration.permissions = kPermRead;
    const uint16_t value_handle = static_cast<uint16_t>(handle + 1);
    // Sized up front and filled in place (GCC 12 misreads the growth of small vectors here).
    declaration.value.resize(3u + uuid.length);
    declaration.value[0] = properties;
    declaration.value[1] = static_cast<uint8_t>(value_handle);
    declaration.value[2] = static_cast<uint8_t>(value_handle >> 8);
    memcpy(declaration.value.data() + 3, uuid.bytes, uuid.length);
    Attribute value;
    value.handle = value_handle;
    value.type = uuid;
    value.permissions = permissions;
    value.properties = properties;
    value.max_length = max_length;
    value.value = initial;
    return add_attribute(declaration) && add_attribute(value);
}

bool GattDatabase::add_cccd(uint16_t handle) {
    Attribute a;
    a.handle = handle;
    a.type = Uuid::from16(kUuidCccd);
    a.permissions = kPermRead | kPermWrite | kPermEncrypted;
    a.max_length = 2;
    a.value = {0, 0};
    return add_attribute(a);
}

// The pointer goes into the vector, so a later add may reallocate and leave it dangling.
Attribute* GattDatabase::find(uint16_t handle) {
    for (Attribute& a : mAttributes) {
        if (a.handle == handle)
            return &a;
    }
    return nullptr;
}

// The index must be valid. With a service at 1, its characteristic at 2 and the next service at
// 10, both groups end at 9, unused handles included. A final service runs to 0xFFFF, but a final
// characteristic stops at the last handle present.
uint16_t GattDatabase::group_end(size_t index) const {
    const Uuid& kind = mAttributes[index].type;
    const bool service = kind.is16(kUuidPrimaryService) || kind.is16(kUuidSecondaryService);
    for (size_t i = index + 1; i < mAttributes.size(); ++i) {
        const Uuid& t = mAttributes[i].type;
        const bool next_service = t.is16(kUuidPrimaryService) || t.is16(kUuidSecondaryService);
        if (next_service || (!service && t.is16(kUuidCharacteristic)))
            return static_cast<uint16_t>(mAttributes[i].handle - 1);
    }
    return service ? 0xFFFF : mAttributes.back().handle;
}

}  // namespace vesk_nwp::ble

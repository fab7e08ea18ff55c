/*
 * Keeps keys in the common flash as records packed back to back from the start of a partition,
 * each a little-endian header followed by the key's data. There is no index: both reading and
 * writing walk the records from offset 0, and each header's size leads to the next one. A write
 * first checks the access mode, walks to the erased space after the last record while looking for
 * a duplicate, programs header and data, then reads both back to compare. Reads go through the
 * iterator, which checks each record's CRC. Space is regained only by wiping a whole partition.
 */
#include "vesk_hal/crypto_storage.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/log.h"
#include "mbedtls/platform_util.h"
#include "sl_si91x_driver.h"
#include "toolbox/crc32_calc.h"
#include "vesk_hal/crypto_storage_access.h"

#define TAG "VeskHalCryptoStorage"

namespace {

// First and last addresses are both inclusive, and the partitions adjoin: 0x0000 to 0x3FFF is 16
// KiB, 0x4000 to 0x4FFF is 4 KiB. Moving a bound would hide or cut off records already stored.
constexpr uint32_t PARTITION_FIRST[VeskHalCryptoPartitionMax] = {0x0000, 0x4000};
constexpr uint32_t PARTITION_LAST[VeskHalCryptoPartitionMax] = {0x3FFF, 0x4FFF};

constexpr uint32_t HEADER_SIZE = VESK_HAL_CRYPTO_KEY_HEADER_SIZE;
// 4 + 2 + 2 + 4 * 4 = 24 bytes. The CRC field that follows is left out, as a checksum can't cover
// itself.
constexpr uint32_t HEADER_CRC_BYTES = 24;  // magic through reserved1
constexpr uint32_t DATA_MAX = VESK_HAL_CRYPTO_KEY_DATA_SIZE;
// Where a header would start, this value in place of the magic marks the end of the records.
constexpr uint32_t ERASED_WORD = 0xFFFFFFFFu;

uint32_t get_partition_start(VeskHalCryptoPartition partition) {
    vesk_check(partition < VeskHalCryptoPartitionMax);
    return PARTITION_FIRST[partition];
}

uint32_t get_partition_end(VeskHalCryptoPartition partition) {
    vesk_check(partition < VeskHalCryptoPartitionMax);
    return PARTITION_LAST[partition];
}

// Slots hold offsets relative to their partition: offset 0x40 in the second one is flash address
// 0x4040. The offset isn't range-checked here; callers compare the result with the partition's
// end.
uint32_t get_abs_address(const VeskHalCryptoKeyAddress& address) {
    return get_partition_start(address.partition) + address.offset;
}

bool flash_read(uint32_t address, uint8_t* out, size_t length) {
    const sl_status_t status = sl_si91x_command_to_read_common_flash(address, length, out);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// With erase set to 0 the bytes are programmed over what is there, which must already be erased.
// With 1 the range is erased and data may be null, as the wipe does. The length is 16 bits wide,
// so one call covers at most 65535 bytes.
bool flash_write(uint32_t address, const uint8_t* data, uint16_t length, uint8_t erase) {
    const sl_status_t status = sl_si91x_command_to_write_common_flash(address, data, length, erase);
    if (status != SL_STATUS_OK) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx",
                              static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

uint32_t get_u32(const uint8_t* p) {
    // The top byte is cast before its shift because a value of 0x80 or more would overflow a
    // signed int. Bytes 01 02 03 04 give 0x04030201.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A header the store can step over: the magic, and data that lies within the partition.
bool header_is_sane(const VeskHalCryptoKeySlotHeader& header, uint32_t address,
                    VeskHalCryptoPartition partition) {
    // The size limit protects load_key, which reads that many bytes into a fixed array. The end
    // test leaves the partition's last byte unused: in the second partition a record may reach
    // 0x4FFE but not 0x4FFF.
    return header.magic_number == VESK_HAL_CRYPTO_KEY_MAGIC && header.size <= DATA_MAX &&
           address + HEADER_SIZE + header.size <= get_partition_end(partition);
}

// open_slot: the header at the address. NotFound unless it is a sane header.
VeskHalCryptoStatus open_slot(const VeskHalCryptoKeyAddress& address, VeskHalCryptoKeySlot* slot) {
    uint8_t bytes[HEADER_SIZE];
    const uint32_t at = get_abs_address(address);
    if (!flash_read(at, bytes, sizeof bytes)) {
        return VeskHalCryptoStatusFail;
    }
    // The header is decoded into the slot before it is judged, so on NotFound the caller can still
    // look at the magic. find_empty_slot depends on this to tell erased flash from damage. After
    // Fail the header is not set.
    vesk_hal_crypto_storage_decode_header(bytes, &slot->header);
    slot->address = address;
    if (!header_is_sane(slot->header, at, address.partition)) {
        return VeskHalCryptoStatusNotFound;
    }
    return VeskHalCryptoStatusOk;
}

// load_key: the record's data into a new key, checked against its checksum.
VeskHalCryptoStatus load_key(const VeskHalCryptoKeySlot& slot, VeskHalCryptoKey** key_out) {
    // The slot must have passed open_slot, which bounds the size. Only Ok hands a key to the
    // caller; the other results free it and leave *key_out alone.
    auto* key = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    const uint16_t size = slot.header.size;
    if (size != 0 && !flash_read(get_abs_address(slot.address) + HEADER_SIZE, key->data, size)) {
        vesk_hal_crypto_key_free(key);
        return VeskHalCryptoStatusFail;
    }
    key->length = size;
    key->type = static_cast<VeskHalCryptoKeyType>(slot.header.type);
    key->flags = static_cast<VeskHalCryptoKeyFlag>(slot.header.flags);
    // The checksum covers header fields too, so a changed id, type or flag is caught as well as
    // changed data.
    if (vesk_hal_crypto_storage_record_crc(&slot.header, key->data, size) != slot.header.crc32) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Error: Key CRC32 mismatch for read key");
        vesk_hal_crypto_key_free(key);
        return VeskHalCryptoStatusErrorCrc;
    }
    *key_out = key;
    return VeskHalCryptoStatusOk;
}

bool access_is_read_write() {
    return vesk_hal_crypto_storage_get_access_mode() == VeskHalCryptoStorageAccessModeReadWrite;
}

// vesk_hal_crypto_storage_check_key_slot_is_free
VeskHalCryptoStatus check_key_slot_is_free(const VeskHalCryptoKey* key,
                                           VeskHalCryptoPartition partition, uint32_t offset) {
    // The whole record has to fit, header included. A 32-byte key needs HEADER_SIZE + 32 bytes, so
    // a place can have room for a header and still be full for this key.
    const uint32_t n = key->length + HEADER_SIZE;
    const uint32_t at = get_partition_start(partition) + offset;
    if (at + n > get_partition_end(partition)) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Key exceeds storage limits");
        return VeskHalCryptoStatusStorageFull;
    }
    auto* buffer = static_cast<uint8_t*>(malloc(n));
    VeskHalCryptoStatus status = VeskHalCryptoStatusOk;
    if (!flash_read(at, buffer, n)) {
        status = VeskHalCryptoStatusFail;
    } else {
        for (uint32_t i = 0; i < n; i++) {
            // Writes go out without an erase, and programming flash can't turn 0 bits back into 1.
            // A single byte other than 0xFF would therefore corrupt the record, so the place is
            // refused.
            if (buffer[i] != 0xFF) {
                status = VeskHalCryptoStatusFail;
                break;
            }
        }
    }
    // If the range was not blank, the buffer may hold key material left in flash.
    mbedtls_platform_zeroize(buffer, n);
    free(buffer);
    return status;
}

// vesk_hal_crypto_storage_find_empty_slot. One end rule throughout: a record must end before the
// partition's last byte, so the scan runs out of room exactly when a header no longer fits.
VeskHalCryptoStatus find_empty_slot(const VeskHalCryptoKey* key, VeskHalCryptoPartition partition,
                                    uint32_t id, VeskHalCryptoKeyAddress* address) {
    // Walks all records up to the erased space instead of stopping at a match, since a duplicate
    // may sit anywhere before it. The address is set only when the result is Ok.
    const uint32_t first = get_partition_start(partition);
    const uint32_t last = get_partition_end(partition);
    uint32_t offset = 0;
    for (;;) {
        const uint32_t at = first + offset;
        if (at + HEADER_SIZE > last) {
            return VeskHalCryptoStatusStorageFull;
        }
        VeskHalCryptoKeySlot slot;
        const VeskHalCryptoStatus opened = open_slot({partition, offset}, &slot);
        // Has to be tested first: after a failed read the slot's header holds nothing that could
        // be examined.
        if (opened == VeskHalCryptoStatusFail) {
            return opened;
        }
        // Erased flash also comes back as NotFound from open_slot, so it must be recognised before
        // the damage test below.
        if (slot.header.magic_number == ERASED_WORD) {
            break;
        }
        if (opened != VeskHalCryptoStatusOk) {
            // Neither a record nor erased flash, or a size that cannot be trusted: what follows
            // would be out of the listings' reach.
            vesk_log_print_format(VeskLogLevelError, TAG, "Damaged key header at 0x%08lx",
                                  static_cast<unsigned long>(at));
            return VeskHalCryptoStatusFail;
        }
        if (slot.header.type == key->type && slot.header.id == id) {
            // A record whose data never made it does not hold the key: it is no duplicate.
            VeskHalCryptoKey* existing = nullptr;
            // Only a record that passes its CRC counts as a duplicate. With a CRC error the walk
            // goes on, and the key can be stored again further along;
            // vesk_hal_crypto_storage_read_ex then prefers that later copy.
            const VeskHalCryptoStatus loaded = load_key(slot, &existing);
            if (loaded == VeskHalCryptoStatusOk) {
                vesk_hal_crypto_key_free(existing);
                return VeskHalCryptoStatusDuplicate;
            }
            // With the data unreadable it stays open whether the key exists, so the search stops
            // here and no second copy is written.
            if (loaded == VeskHalCryptoStatusFail) {
                return loaded;
            }
        }
        // Safe to add because open_slot has bounded the size. A record with 32 bytes of data moves
        // the walk on by HEADER_SIZE + 32.
        offset += HEADER_SIZE + slot.header.size;
    }
    const VeskHalCryptoStatus status = check_key_slot_is_free(key, partition, offset);
    if (status == VeskHalCryptoStatusOk) {
        *address = {partition, offset};
    }
    return status;
}

// vesk_hal_crypto_storage_read_address: header and data at an address, without the checksum.
VeskHalCryptoStatus read_address(uint32_t at, uint8_t* header_bytes, VeskHalCryptoKey** key_out) {
    // Hands back the raw header bytes so that the writer can compare exactly what flash holds. The
    // key gets only data and length; its type and flags stay zero.
    if (!flash_read(at, header_bytes, HEADER_SIZE)) {
        return VeskHalCryptoStatusFail;
    }
    VeskHalCryptoKeySlotHeader header;
    vesk_hal_crypto_storage_decode_header(header_bytes, &header);
    // This header has not been through header_is_sane, so the size is capped here to keep the read
    // within key->data.
    const uint16_t size = header.size < DATA_MAX ? header.size : DATA_MAX;
    auto* key = static_cast<VeskHalCryptoKey*>(calloc(1, sizeof(VeskHalCryptoKey)));
    if (size != 0 && !flash_read(at + HEADER_SIZE, key->data, size)) {
        vesk_hal_crypto_key_free(key);
        return VeskHalCryptoStatusFail;
    }
    key->length = size;
    *key_out = key;
    return VeskHalCryptoStatusOk;
}

}  // namespace

uint32_t vesk_hal_crypto_storage_partition_first(VeskHalCryptoPartition partition) {
    return get_partition_start(partition);
}

uint32_t vesk_hal_crypto_storage_partition_last(VeskHalCryptoPartition partition) {
    return get_partition_end(partition);
}

// Reads each field from a fixed byte offset, so the stored form doesn't depend on struct padding
// or the CPU's byte order. Nothing is validated. The buffer must hold at least 28 bytes, as the
// last field ends there.
void vesk_hal_crypto_storage_decode_header(const uint8_t* bytes, VeskHalCryptoKeySlotHeader* out) {
    vesk_check(bytes != nullptr && out != nullptr);
    out->magic_number = get_u32(bytes);
    out->reserved = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
    out->size = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    out->type = get_u32(bytes + 8);
    out->flags = get_u32(bytes + 12);
    out->id = get_u32(bytes + 16);
    out->reserved1 = get_u32(bytes + 20);
    out->crc32 = get_u32(bytes + 24);
}

// The exact mirror of the decoder; change both together. The CRC is computed over these bytes, so
// a new layout would also make records already in flash fail their check.
void vesk_hal_crypto_storage_encode_header(const VeskHalCryptoKeySlotHeader* header,
                                           uint8_t* bytes) {
    vesk_check(header != nullptr && bytes != nullptr);
    put_u32(bytes, header->magic_number);
    bytes[4] = static_cast<uint8_t>(header->reserved);
    bytes[5] = static_cast<uint8_t>(header->reserved >> 8);
    bytes[6] = static_cast<uint8_t>(header->size);
    bytes[7] = static_cast<uint8_t>(header->size >> 8);
    put_u32(bytes + 8, header->type);
    put_u32(bytes + 12, header->flags);
    put_u32(bytes + 16, header->id);
    put_u32(bytes + 20, header->reserved1);
    put_u32(bytes + 24, header->crc32);
}

// Covers the first 24 header bytes and then the data padded with zeros to DATA_MAX, whatever the
// real size: a 32-byte key is hashed with DATA_MAX - 32 zeros behind it. header->crc32 is not read
// into the result, so the writer can call this before setting it.
uint32_t vesk_hal_crypto_storage_record_crc(const VeskHalCryptoKeySlotHeader* header,
                                            const uint8_t* data, size_t size) {
    vesk_check(header != nullptr && size <= DATA_MAX);
    uint8_t bytes[HEADER_SIZE];
    vesk_hal_crypto_storage_encode_header(header, bytes);
    auto* padded = static_cast<uint8_t*>(calloc(1, DATA_MAX));
    if (size != 0) {
        memcpy(padded, data, size);
    }
    uint32_t crc = crc32_calc_buffer(0, bytes, HEADER_CRC_BYTES);
    // Seeded with the header's result, so both parts make up one running checksum.
    crc = crc32_calc_buffer(crc, padded, DATA_MAX);
    mbedtls_platform_zeroize(padded, DATA_MAX);
    free(padded);
    return crc;
}

// The iterator is just a position, starting at the partition's first record. It holds no resources
// and needs no release.
VeskHalCryptoKeyIter vesk_hal_crypto_key_iter_init(VeskHalCryptoPartition partition) {
    vesk_check(partition < VeskHalCryptoPartitionMax);
    return VeskHalCryptoKeyIter{{partition, 0}};
}

// Returns the record at the iterator and moves past it. On Ok the caller owns *key_out. On
// ErrorCrc only *slot_out is filled, and the iterator still advances, so a loop can carry on
// behind the bad record. With other results it stays put, and calling again would read the same
// place.
VeskHalCryptoStatus vesk_hal_crypto_key_iter_get_and_advance(VeskHalCryptoKeyIter* iter,
                                                             VeskHalCryptoKey** key_out,
                                                             VeskHalCryptoKeySlot* slot_out) {
    vesk_check(iter != nullptr && key_out != nullptr && slot_out != nullptr);
    // Position at or past the last byte: the partition has been walked to its end.
    if (get_abs_address(iter->address) >= get_partition_end(iter->address.partition)) {
        return VeskHalCryptoStatusStorageFull;
    }
    VeskHalCryptoKeySlot slot;
    VeskHalCryptoStatus status = open_slot(iter->address, &slot);
    if (status != VeskHalCryptoStatusOk) {
        return status;
    }
    status = load_key(slot, key_out);
    // A record with a bad CRC still has a header whose size passed the bounds test, so the next
    // record can be found.
    if (status == VeskHalCryptoStatusOk || status == VeskHalCryptoStatusErrorCrc) {
        *slot_out = slot;
        iter->address.offset += HEADER_SIZE + slot.header.size;
    }
    return status;
}

VeskHalCryptoStatus vesk_hal_crypto_storage_read(VeskHalCryptoKey** key_out,
                                                 VeskHalCryptoPartition partition,
                                                 VeskHalCryptoKeyType type, uint32_t id) {
    return vesk_hal_crypto_storage_read_ex(key_out, nullptr, partition, type, id);
}

// Returns the first intact record with this type and id; the caller frees the key. A damaged match
// is remembered while the search continues, because a good copy may have been written after it.
// slot may be null. When the result is ErrorCrc, it describes the first damaged match and *key_out
// is not set.
VeskHalCryptoStatus vesk_hal_crypto_storage_read_ex(VeskHalCryptoKey** key_out,
                                                    VeskHalCryptoKeySlot* slot,
                                                    VeskHalCryptoPartition partition,
                                                    VeskHalCryptoKeyType type, uint32_t id) {
    vesk_check(key_out != nullptr);
    VeskHalCryptoKeyIter iter = vesk_hal_crypto_key_iter_init(partition);
    bool damaged_match = false;
    for (;;) {
        VeskHalCryptoKey* key = nullptr;
        VeskHalCryptoKeySlot found;
        const VeskHalCryptoStatus status =
            vesk_hal_crypto_key_iter_get_and_advance(&iter, &key, &found);
        // The status is tested before found is read, since the iterator fills it only for these
        // two results.
        const bool match =
            (status == VeskHalCryptoStatusOk || status == VeskHalCryptoStatusErrorCrc) &&
            found.header.type == type && found.header.id == id;
        if (status == VeskHalCryptoStatusOk) {
            if (match) {
                *key_out = key;
                if (slot != nullptr) {
                    *slot = found;
                }
                return VeskHalCryptoStatusOk;
            }
            // Every intact record passed over was loaded into a key of its own, which has to be
            // released before the next step.
            vesk_hal_crypto_key_free(key);
            continue;
        }
        if (status == VeskHalCryptoStatusErrorCrc) {
            if (match && !damaged_match) {
                damaged_match = true;
                if (slot != nullptr) {
                    *slot = found;
                }
            }
            continue;
        }
        if (status == VeskHalCryptoStatusFail) {
            return status;
        }
        // Both NotFound and StorageFull end up here: the walk met no further record or ran out of
        // partition.
        return damaged_match ? VeskHalCryptoStatusErrorCrc : VeskHalCryptoStatusNotFound;
    }
}

// Stores a copy of the key under the given id; the caller keeps ownership of key. An intact record
// with the same type and id is never overwritten but reported as Duplicate. Null pointers, bad
// partitions and oversized keys fail a check, while the access mode and flash problems come back
// as a status.
VeskHalCryptoStatus vesk_hal_crypto_storage_write_ex(const VeskHalCryptoKey* key,
                                                     VeskHalCryptoPartition partition, uint32_t id,
                                                     VeskHalCryptoKeySlot* slot_out) {
    vesk_check(key != nullptr);
    vesk_check(partition < VeskHalCryptoPartitionMax);
    vesk_check(key->length <= DATA_MAX);
    if (!access_is_read_write()) {
        return VeskHalCryptoStatusErrorAccess;
    }
    VeskHalCryptoKeyAddress address;
    const VeskHalCryptoStatus found = find_empty_slot(key, partition, id, &address);
    if (found == VeskHalCryptoStatusDuplicate) {
        vesk_log_print_format(VeskLogLevelError, TAG,
                              "Key with type %d and id 0x%08lx already exists",
                              static_cast<int>(key->type), static_cast<unsigned long>(id));
        return found;
    }
    if (found == VeskHalCryptoStatusStorageFull) {
        vesk_log_print_format(VeskLogLevelError, TAG, "No free space for key storage");
        return found;
    }
    if (found != VeskHalCryptoStatusOk) {
        vesk_log_print_format(VeskLogLevelError, TAG,
                              "Failed to find a clean place for key storage: %d",
                              static_cast<int>(found));
        return found;
    }

    VeskHalCryptoKeySlotHeader header = {};
    header.magic_number = VESK_HAL_CRYPTO_KEY_MAGIC;
    // The reserved fields are written as all ones, the same as erased flash. They are part of the
    // CRC, so they must be set before it is computed.
    header.reserved = 0xFFFF;
    header.size = key->length;
    header.type = key->type;
    header.flags = key->flags;
    header.id = id;
    header.reserved1 = 0xFFFFFFFFu;
    header.crc32 = vesk_hal_crypto_storage_record_crc(&header, key->data, key->length);
    // Filled before flash is touched, so slot_out names the chosen place even when the write below
    // fails. Callers should go by the status.
    if (slot_out != nullptr) {
        slot_out->header = header;
        slot_out->address = address;
    }
    uint8_t header_bytes[HEADER_SIZE];
    vesk_hal_crypto_storage_encode_header(&header, header_bytes);
    const uint32_t at = get_abs_address(address);
    // The header goes first. If the data write is then cut short, later walks can still step over
    // the record by its size, and its CRC exposes it. With data first, the place would look like
    // the end of the records yet not be blank, and further writes would be refused.
    if (!flash_write(at, header_bytes, HEADER_SIZE, 0) ||
        (key->length != 0 && !flash_write(at + HEADER_SIZE, key->data, key->length, 0))) {
        return VeskHalCryptoStatusFail;
    }

    uint8_t read_header[HEADER_SIZE];
    VeskHalCryptoKey* read_back = nullptr;
    const VeskHalCryptoStatus read = read_address(at, read_header, &read_back);
    if (read != VeskHalCryptoStatusOk) {
        return read;
    }
    // The header bytes cover type, flags, id and CRC, which the key from read_address doesn't
    // carry; the data is compared separately.
    const bool same = memcmp(read_header, header_bytes, HEADER_SIZE) == 0 &&
                      read_back->length == key->length &&
                      memcmp(read_back->data, key->data, key->length) == 0;
    vesk_hal_crypto_key_free(read_back);
    if (!same) {
        vesk_log_print_format(VeskLogLevelError, TAG, "Failed to write key");
        return VeskHalCryptoStatusFailWrite;
    }
    return VeskHalCryptoStatusOk;
}

VeskHalCryptoStatus vesk_hal_crypto_storage_wipe(VeskHalCryptoPartition partition) {
    const uint32_t first = get_partition_start(partition);
    // The last address is inclusive, hence the + 1: 0x3FFF - 0x0000 + 1 = 0x4000 and 0x4FFF -
    // 0x4000 + 1 = 0x1000. Both fit the 16-bit length passed below; a partition of 64 KiB would
    // wrap to 0.
    const uint32_t length = get_partition_end(partition) - first + 1;
    if (!access_is_read_write()) {
        return VeskHalCryptoStatusErrorAccess;
    }
    return flash_write(first, nullptr, static_cast<uint16_t>(length), 1) ? VeskHalCryptoStatusOk
                                                                         : VeskHalCryptoStatusFail;
}

// Not subject to the current mode, so a store set to read-only can be switched back.
VeskHalCryptoStatus vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessMode mode) {
    return vesk_hal_crypto_storage_access_write(mode) ? VeskHalCryptoStatusOk
                                                      : VeskHalCryptoStatusFail;
}

VeskHalCryptoStorageAccessMode vesk_hal_crypto_storage_get_access_mode(void) {
    uint32_t value = 0;
    // If the setting can't be read or holds something other than 0 or 1, the mode falls back to
    // ReadWrite. The range test also keeps the cast below to those two values.
    if (!vesk_hal_crypto_storage_access_read(&value) || value > 1) {
        return VeskHalCryptoStorageAccessModeReadWrite;
    }
    return static_cast<VeskHalCryptoStorageAccessMode>(value);
}

#pragma once
// The key store: append-only key records in two partitions of the network processor's common
// flash. A record is written once into the first erased place of its partition and identified by
// (type, id); only a wipe frees space. A persistent access mode can make the store read-only.
//
// Every function blocks on the network processor's flash commands and is for threads only. The
// functions take no lock of their own: the only writers are the crypto command and the backup
// server. A null key, slot, iterator or output pointer where one is required is a failed check.
//
// A record whose header is sane (magic, a size up to 996, within the partition) but whose
// checksum fails (its data never made it, or was damaged) is reported as ErrorCrc where it is
// met, and stepped over by lookups and listings as the free-place scan steps over it: it never
// hides the records after it. Such a record does not count as a duplicate of a later write.
#include <stddef.h>
#include <stdint.h>

#include "vesk_hal/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The record magic, "PLRX" read most significant byte first (58 52 4C 50 in flash).
#define VESK_HAL_CRYPTO_KEY_MAGIC 0x504C5258u
/// Bytes of a record header in flash.
#define VESK_HAL_CRYPTO_KEY_HEADER_SIZE 28u

typedef enum : uint8_t {
    VeskHalCryptoPartitionMain = 0,  // 0x0000-0x3FFF
    VeskHalCryptoPartitionUser = 1,  // 0x4000-0x4FFF
    VeskHalCryptoPartitionMax = 2,
} VeskHalCryptoPartition;

/// A record header as it lies in flash (little-endian, fields in this order).
typedef struct {
    uint32_t magic_number;  // VESK_HAL_CRYPTO_KEY_MAGIC; 0xFFFFFFFF: erased, no more records
    uint16_t reserved;      // 0xFFFF
    uint16_t size;          // data bytes that follow the header, 0..996
    uint32_t type;          // VeskHalCryptoKeyType
    uint32_t flags;         // VeskHalCryptoKeyFlag
    uint32_t id;            // chosen by the writer
    uint32_t reserved1;     // 0xFFFFFFFF
    uint32_t crc32;         // over the first 24 header bytes, then data zero-padded to 996
} VeskHalCryptoKeySlotHeader;

typedef struct {
    VeskHalCryptoPartition partition;
    uint32_t offset;  // bytes from the partition's first address
} VeskHalCryptoKeyAddress;

typedef struct {
    VeskHalCryptoKeySlotHeader header;
    VeskHalCryptoKeyAddress address;
} VeskHalCryptoKeySlot;

typedef struct {
    VeskHalCryptoKeyAddress address;  // the next record to read
} VeskHalCryptoKeyIter;

typedef enum : uint32_t {
    VeskHalCryptoStorageAccessModeReadOnly = 0,
    VeskHalCryptoStorageAccessModeReadWrite = 1,
} VeskHalCryptoStorageAccessMode;

/// First and last (inclusive) common-flash address of a partition; another value is a failed
/// check. Any context.
uint32_t vesk_hal_crypto_storage_partition_first(VeskHalCryptoPartition partition);
uint32_t vesk_hal_crypto_storage_partition_last(VeskHalCryptoPartition partition);

/// vesk_hal_crypto_storage_read_ex without a slot.
VeskHalCryptoStatus vesk_hal_crypto_storage_read(VeskHalCryptoKey** key_out,
                                                 VeskHalCryptoPartition partition,
                                                 VeskHalCryptoKeyType type, uint32_t id);
/// The first intact record of the partition with this type and id: a new key (the caller frees
/// it) and, if slot is given, its header and address. NotFound when there is none; ErrorCrc when
/// the only such record is damaged; Fail on a flash error. Does not depend on the access mode.
VeskHalCryptoStatus vesk_hal_crypto_storage_read_ex(VeskHalCryptoKey** key_out,
                                                    VeskHalCryptoKeySlot* slot,
                                                    VeskHalCryptoPartition partition,
                                                    VeskHalCryptoKeyType type, uint32_t id);
/// Appends a record of the key under id; slot_out, if given, receives its header and address.
/// ErrorAccess when read-only, Duplicate, StorageFull, Fail (flash error, or a damaged header in
/// the way), FailWrite when the read-back differs.
VeskHalCryptoStatus vesk_hal_crypto_storage_write_ex(const VeskHalCryptoKey* key,
                                                     VeskHalCryptoPartition partition, uint32_t id,
                                                     VeskHalCryptoKeySlot* slot_out);
/// Erases the whole partition. ErrorAccess when read-only; Fail on a flash error.
VeskHalCryptoStatus vesk_hal_crypto_storage_wipe(VeskHalCryptoPartition partition);
/// Stores the mode in the NVM store; Ok, or Fail when the NVM write failed.
VeskHalCryptoStatus vesk_hal_crypto_storage_set_access_mode(VeskHalCryptoStorageAccessMode mode);
/// The stored mode; read-write when absent, unreadable or above 1.
VeskHalCryptoStorageAccessMode vesk_hal_crypto_storage_get_access_mode(void);

VeskHalCryptoKeyIter vesk_hal_crypto_key_iter_init(VeskHalCryptoPartition partition);
/// Reads the record at the iterator. Ok: a new key and the slot, and the iterator moves past the
/// record. ErrorCrc: the slot names the damaged record and the iterator moves past it, so the
/// caller may go on. NotFound: no further record. StorageFull: end of the partition. Fail: a
/// flash error. The iterator stays on NotFound, StorageFull and Fail.
VeskHalCryptoStatus vesk_hal_crypto_key_iter_get_and_advance(VeskHalCryptoKeyIter* iter,
                                                             VeskHalCryptoKey** key_out,
                                                             VeskHalCryptoKeySlot* slot_out);

/// Record parsing, for the store and its fuzz target: the header in 28 flash bytes.
void vesk_hal_crypto_storage_decode_header(const uint8_t* bytes, VeskHalCryptoKeySlotHeader* out);
void vesk_hal_crypto_storage_encode_header(const VeskHalCryptoKeySlotHeader* header,
                                           uint8_t* bytes);
/// The record checksum of a header and its data (size bytes, zero-padded to 996).
uint32_t vesk_hal_crypto_storage_record_crc(const VeskHalCryptoKeySlotHeader* header,
                                            const uint8_t* data, size_t size);

#ifdef __cplusplus
}
#endif

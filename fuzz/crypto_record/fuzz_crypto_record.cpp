// Arbitrary common-flash contents under the key store: the input lays out the key area (the rest
// stays erased), then both partitions are listed, every listed key looked up and a key written.
// Listings end in a bounded number of steps, only sane records come out, lookups agree with the
// listing, and a write lands in its own partition's erased space or is refused.
#include <vector>

#include "crypto_harness.h"
#include "vesk_hal/crypto.h"
#include "vesk_hal/crypto_storage.h"
#include "vesk_nwp_control.h"

namespace {

constexpr uint32_t AREA = 0x5000;

// One entry of a listing. The type stays a raw number because an arbitrary image can hold one that
// is no valid key type; data stays empty unless the status is Ok.
struct Listed {
    uint32_t type;
    uint32_t id;
    VeskHalCryptoStatus status;
    std::vector<uint8_t> data;
};

// Walks one partition to its end and returns the entries in order, checking at each step that the
// iterator moved by exactly one record.
std::vector<Listed> list(VeskHalCryptoPartition partition) {
    std::vector<Listed> out;
    VeskHalCryptoKeyIter iter = vesk_hal_crypto_key_iter_init(partition);
    // The partition's last address is inclusive, hence the + 1.
    const uint32_t size = vesk_hal_crypto_storage_partition_last(partition) -
                          vesk_hal_crypto_storage_partition_first(partition) + 1;
    for (uint32_t steps = 0;; steps++) {
        // Each entry moves the offset on by at least a header and must leave it below size, so a
        // longer walk means the iterator is stuck or going back.
        EXPECT(steps <= size / VESK_HAL_CRYPTO_KEY_HEADER_SIZE + 1);
        VeskHalCryptoKey* key = nullptr;
        VeskHalCryptoKeySlot slot;
        const uint32_t before = iter.address.offset;
        const VeskHalCryptoStatus status =
            vesk_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        // A record with a bad CRC is still listed and stepped over; other statuses end the walk
        // and must leave the iterator where it was.
        if (status != VeskHalCryptoStatusOk && status != VeskHalCryptoStatusErrorCrc) {
            EXPECT(status == VeskHalCryptoStatusNotFound ||
                   status == VeskHalCryptoStatusStorageFull);
            EXPECT(iter.address.offset == before);
            return out;
        }
        EXPECT(slot.header.magic_number == VESK_HAL_CRYPTO_KEY_MAGIC);
        EXPECT(slot.header.size <= VESK_HAL_CRYPTO_KEY_DATA_SIZE);
        EXPECT(iter.address.offset == before + VESK_HAL_CRYPTO_KEY_HEADER_SIZE + slot.header.size);
        EXPECT(iter.address.offset < size);
        Listed item{slot.header.type, slot.header.id, status, {}};
        // Only an Ok entry hands out a key, which the caller must free.
        if (status == VeskHalCryptoStatusOk) {
            EXPECT(key->length == slot.header.size && key->type == slot.header.type);
            item.data.assign(key->data, key->data + key->length);
            vesk_hal_crypto_key_free(key);
        }
        out.push_back(item);
    }
}

// Partitions are taken in turn on the same flash, so a key written to one is still there when the
// next is listed.
void check(const std::vector<uint8_t>& image, uint8_t write_id) {
    vesk_nwp_flash_write_raw(0, image.data(), AREA);
    for (int p = 0; p < VeskHalCryptoPartitionMax; p++) {
        const auto partition = static_cast<VeskHalCryptoPartition>(p);
        const std::vector<Listed> listed = list(partition);
        for (const Listed& item : listed) {
            // A bad CRC promises no successful lookup, and the type must be in range before the
            // cast to the enum below.
            if (item.status != VeskHalCryptoStatusOk || item.type >= VeskHalCryptoKeyTypeCount) {
                continue;
            }
            VeskHalCryptoKey* key = nullptr;
            // Only the status is compared: the image may hold the same type and id twice, so the
            // bytes found need not be this item's.
            const VeskHalCryptoStatus found = vesk_hal_crypto_storage_read(
                &key, partition, static_cast<VeskHalCryptoKeyType>(item.type), item.id);
            EXPECT(found == VeskHalCryptoStatusOk);
            vesk_hal_crypto_key_free(key);
        }
        const uint8_t bytes[16] = {write_id};
        VeskHalCryptoKey* key = nullptr;
        EXPECT(vesk_hal_crypto_key_init_raw(&key, VeskHalCryptoKeyTypeAes128, bytes,
                                            sizeof bytes) == VeskHalCryptoStatusOk);
        std::vector<uint8_t> before(AREA);
        vesk_nwp_flash_read_raw(0, before.data(), AREA);
        VeskHalCryptoKeySlot slot;
        const VeskHalCryptoStatus written =
            vesk_hal_crypto_storage_write_ex(key, partition, write_id, &slot);
        std::vector<uint8_t> after(AREA);
        vesk_nwp_flash_read_raw(0, after.data(), AREA);
        const uint32_t first = vesk_hal_crypto_storage_partition_first(partition);
        // Compares the whole area, so a write that strays into another partition shows too. After
        // a refused write in_record is false throughout, slot is never read, and no byte may have
        // changed.
        for (uint32_t at = 0; at < AREA; at++) {
            const bool in_record = written == VeskHalCryptoStatusOk &&
                                   at >= first + slot.address.offset &&
                                   at < first + slot.address.offset + 44;
            EXPECT(in_record ? before[at] == 0xFF : before[at] == after[at]);
        }
        if (written == VeskHalCryptoStatusOk) {
            // With last inclusive, at least one byte of the partition must remain after the
            // record.
            EXPECT(first + slot.address.offset + 44 <=
                   vesk_hal_crypto_storage_partition_last(partition));
            VeskHalCryptoKey* back = nullptr;
            EXPECT(vesk_hal_crypto_storage_read(&back, partition, VeskHalCryptoKeyTypeAes128,
                                                write_id) == VeskHalCryptoStatusOk);
            vesk_hal_crypto_key_free(back);
        }
        // The key stays the caller's whether or not the write succeeded.
        vesk_hal_crypto_key_free(key);
    }
}

// Byte 0 picks the id to write; the rest is the key area from address 0.
void run_input(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(AREA, 0xFF);
    // Needs size of at least 1, or size - 1 would wrap. A one-byte input leaves the area fully
    // erased; bytes past 20481 are ignored.
    memcpy(image.data(), data + 1, std::min<size_t>(size - 1, AREA));
    check(image, data[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    crypto_fuzz::init(nullptr, run_input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no id byte, and a null pointer would be taken for the set-up call.
    if (size != 0) {
        fuzz_task::run(data, size);
    }
    return 0;
}

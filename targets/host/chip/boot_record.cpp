// The boot record in the application core's flash (see vesk_chip_flash.h).
#include <string.h>

#include <mutex>
#include <string>

#include "vesk_chip_control.h"
#include "vesk_chip_flash.h"
#include "vesk_host_kernel.h"

namespace {

constexpr char RECORD_FILE[] = "boot-record";
constexpr size_t VARIANT_OFFSET = 0x194;
constexpr uint8_t DEFAULT_VARIANT = 0x01;

std::mutex record_mutex;
uint8_t record[VESK_CHIP_BOOT_RECORD_SIZE];
bool loaded = false;

void load_locked() {
    if (loaded) {
        return;
    }
    loaded = true;
    memset(record, 0, sizeof record);
    record[VARIANT_OFFSET] = DEFAULT_VARIANT;
    vesk_host_heap_enter();
    std::string stored;
    if (!vesk_chip_state_dir().empty() && vesk_chip_state_read_file(RECORD_FILE, stored) &&
        stored.size() == sizeof record) {
        memcpy(record, stored.data(), sizeof record);
    }
    vesk_host_heap_exit();
}

}  // namespace

const uint8_t* vesk_chip_flash_map(uint32_t address, size_t length) {
    if (address < VESK_CHIP_BOOT_RECORD_ADDRESS ||
        address - VESK_CHIP_BOOT_RECORD_ADDRESS > VESK_CHIP_BOOT_RECORD_SIZE ||
        length > VESK_CHIP_BOOT_RECORD_SIZE - (address - VESK_CHIP_BOOT_RECORD_ADDRESS)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(record_mutex);
    load_locked();
    return record + (address - VESK_CHIP_BOOT_RECORD_ADDRESS);
}

bool vesk_chip_boot_record_set(const void* data, size_t size) {
    if (size != VESK_CHIP_BOOT_RECORD_SIZE) {
        return false;
    }
    std::lock_guard<std::mutex> guard(record_mutex);
    loaded = true;
    memcpy(record, data, size);
    vesk_host_heap_enter();
    const bool kept =
        vesk_chip_state_dir().empty() || vesk_chip_state_write_file(RECORD_FILE, data, size);
    vesk_host_heap_exit();
    return kept;
}

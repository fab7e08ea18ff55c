// The processor's common flash: NOR flash of SL_SI91X_COMMON_FLASH_SIZE bytes. Erased bytes read
// 0xFF, programming only clears bits (an attempt to set one leaves it clear and is logged, so a
// firmware fault shows), erase works on whole sectors. With a state directory the bytes live in
// the file "nwp-common-flash", mapped shared, so every programmed byte is in the file the moment
// it is programmed: a power cut (the process ending) leaves exactly what a real one would.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "nwp_private.h"
#include "sl_si91x_driver.h"
#include "vesk_chip_control.h"
#include "vesk_nwp_control.h"

namespace {

constexpr char FLASH_FILE[] = "nwp-common-flash";
constexpr uint32_t FLASH_SIZE = SL_SI91X_COMMON_FLASH_SIZE;
constexpr uint32_t SECTOR_SIZE = SL_SI91X_COMMON_FLASH_SECTOR_SIZE;

struct Flash {
    std::mutex mutex;
    uint8_t* bytes = nullptr;  // FLASH_SIZE bytes: the mapped file, or host memory
    bool file_backed = false;
    uint32_t set_bit_attempts = 0;  // programmed bytes that asked for a 0 -> 1 change
    // Power cut: armed with a count of events of one kind still allowed before power goes.
    VeskNwpPowerCutPoint cut_point = VeskNwpPowerCutPointProgram;
    uint32_t cut_countdown = 0;  // 0: not armed
    VeskNwpPowerCutAction cut_action = VeskNwpPowerCutActionExit;
    bool powered_off = false;  // Freeze action: the cut happened, nothing more changes
};

Flash& flash() {
    alignas(Flash) static unsigned char storage[sizeof(Flash)];
    static Flash* const instance = new (storage) Flash();
    return *instance;
}

void map_flash_locked(Flash& f) {
    if (f.bytes != nullptr) {
        return;
    }
    vesk_nwp::HostHeap host;
    if (!vesk_chip_state_dir().empty()) {
        const std::string path = vesk_chip_state_path(FLASH_FILE);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct stat st = {};
        if (fd >= 0 && fstat(fd, &st) == 0) {
            const bool fresh = st.st_size != static_cast<off_t>(FLASH_SIZE);
            if (!fresh || ftruncate(fd, FLASH_SIZE) == 0) {
                void* map = mmap(nullptr, FLASH_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (map != MAP_FAILED) {
                    f.bytes = static_cast<uint8_t*>(map);
                    f.file_backed = true;
                    if (fresh) {
                        memset(f.bytes, 0xFF, FLASH_SIZE);
                    }
                }
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        if (f.bytes == nullptr) {
            fprintf(stderr, "nwp: cannot map %s; common flash is not kept\n", path.c_str());
        }
    }
    if (f.bytes == nullptr) {
        f.bytes = new uint8_t[FLASH_SIZE];
        memset(f.bytes, 0xFF, FLASH_SIZE);
    }
}

// True when power is still on after this event; counts the event against an armed cut.
bool power_survives_locked(Flash& f, VeskNwpPowerCutPoint point) {
    if (f.powered_off) {
        return false;
    }
    if (f.cut_countdown == 0 || f.cut_point != point) {
        return true;
    }
    if (--f.cut_countdown != 0) {
        return true;
    }
    if (f.cut_action == VeskNwpPowerCutActionExit) {
        fprintf(stderr, "nwp: power cut\n");
        fflush(stderr);
        _exit(VESK_NWP_POWER_CUT_EXIT_STATUS);
    }
    f.powered_off = true;
    return false;
}

bool in_flash(uint32_t address, size_t length) {
    return address <= FLASH_SIZE && length <= FLASH_SIZE - address;
}

sl_status_t program_locked(Flash& f, uint32_t address, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
        uint8_t& cell = f.bytes[address + i];
        if ((data[i] & ~cell) != 0) {
            if (f.set_bit_attempts++ < 16) {
                fprintf(stderr, "nwp: flash write at 0x%04zx sets bits (0x%02x over 0x%02x)\n",
                        address + i, data[i], cell);
            }
        }
        // The cut comes before the byte that would have followed the last one programmed.
        if (!power_survives_locked(f, VeskNwpPowerCutPointProgram)) {
            return SL_STATUS_OK;
        }
        cell &= data[i];
    }
    return SL_STATUS_OK;
}

sl_status_t erase_locked(Flash& f, uint32_t address, size_t length) {
    for (size_t sector = address; sector < address + length; sector += SECTOR_SIZE) {
        if (!power_survives_locked(f, VeskNwpPowerCutPointErase)) {
            return SL_STATUS_OK;
        }
        memset(f.bytes + sector, 0xFF, SECTOR_SIZE);
    }
    return SL_STATUS_OK;
}

sl_status_t flash_read(uint32_t address, size_t length, uint8_t* output) {
    if (output == nullptr || !in_flash(address, length)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    map_flash_locked(f);
    memcpy(output, f.bytes + address, length);
    return SL_STATUS_OK;
}

sl_status_t flash_write(uint32_t address, const uint8_t* data, uint16_t length, uint8_t erase) {
    if (!in_flash(address, length) || (data == nullptr && length != 0 && erase == 0)) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    map_flash_locked(f);
    if (erase != 0) {
        // With data, the sectors the data touches are erased first.
        const uint32_t first = data == nullptr ? address : address / SECTOR_SIZE * SECTOR_SIZE;
        const uint32_t end = data == nullptr
                                 ? address + length
                                 : (address + length + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
        if (first % SECTOR_SIZE != 0 || end % SECTOR_SIZE != 0 || end > FLASH_SIZE) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        erase_locked(f, first, end - first);
        if (data == nullptr) {
            return SL_STATUS_OK;
        }
    }
    return program_locked(f, address, data, length);
}

}  // namespace

extern "C" sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, size_t length,
                                                             uint8_t* output) {
    return vesk_nwp::run_on_processor([=] { return flash_read(address, length, output); });
}

extern "C" sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address,
                                                              const uint8_t* write_data,
                                                              uint16_t write_data_length,
                                                              uint8_t flash_sector_erase_enable) {
    return vesk_nwp::run_on_processor([=] {
        return flash_write(write_address, write_data, write_data_length, flash_sector_erase_enable);
    });
}

void vesk_nwp_flash_read_raw(uint32_t address, void* out, size_t length) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    map_flash_locked(f);
    if (in_flash(address, length)) {
        memcpy(out, f.bytes + address, length);
    }
}

void vesk_nwp_flash_write_raw(uint32_t address, const void* data, size_t length) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    map_flash_locked(f);
    if (in_flash(address, length)) {
        memcpy(f.bytes + address, data, length);
    }
}

void vesk_nwp_flash_erase_all(void) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    map_flash_locked(f);
    memset(f.bytes, 0xFF, FLASH_SIZE);
}

uint32_t vesk_nwp_flash_set_bit_attempts(void) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    return f.set_bit_attempts;
}

void vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPoint point, uint32_t count,
                                  VeskNwpPowerCutAction action) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    f.cut_point = point;
    f.cut_countdown = count + 1;
    f.cut_action = action;
    f.powered_off = false;
}

bool vesk_nwp_flash_power_restore(void) {
    Flash& f = flash();
    std::lock_guard<std::mutex> guard(f.mutex);
    const bool was_cut = f.powered_off;
    f.powered_off = false;
    f.cut_countdown = 0;
    return was_cut;
}

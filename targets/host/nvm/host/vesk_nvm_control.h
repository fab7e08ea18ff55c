// Outside-world control of the simulated flash object store (nvm3.h), for pelorix-sim and tests.
// Firmware never includes this header.
//
// The store lives in the state directory, in the subdirectory VESK_NVM_DIR: one file per object,
// named by its key in eight lower-case hex digits, replaced whole on every write. A file that is
// not a whole object is set aside as NAME.damaged when the store opens (and reported on stderr);
// a NAME.new is a write that never finished and is removed.
//
// Control-socket commands (vesk_nvm_control_add_commands):
//   {"cmd":"nvm_power_cut","count":N,"first_key":K,"last_key":K}   power goes before the write or
//        delete after the next N of objects with keys in [first_key, last_key] (default: every
//        key): pelorix-sim ends at once with exit status 72, each object as it was or as written
//        -> "exit_status"
//   {"cmd":"nvm_changes","first_key":K,"last_key":K}   writes and deletes of those objects since
//        start -> "writes", "deletes"
#ifndef VESK_NVM_CONTROL_H
#define VESK_NVM_CONTROL_H

#include <stdint.h>

#include <string>

#define VESK_NVM_DIR "nvm3"

/// Exit status of pelorix-sim when an armed power cut strikes (the processor's flash uses the
/// same).
#define VESK_NVM_POWER_CUT_EXIT_STATUS 72

/// Path of the file that holds (or would hold) the object under key; "" while no state directory
/// is set. Any thread.
std::string vesk_nvm_object_path(uint32_t key);

/// Forgets the opened default instance as a restart of the chip does: the next nvm3_initDefault
/// reads the state directory again. No store call may be running. Any thread.
void vesk_nvm_close(void);

/// Power goes before the change that follows the next count writes or deletes of objects with keys
/// in [first_key, last_key]: the process ends at once (_exit) with VESK_NVM_POWER_CUT_EXIT_STATUS.
/// Any thread.
void vesk_nvm_arm_power_cut(uint32_t count, uint32_t first_key, uint32_t last_key);

struct VeskNvmChanges {
    uint64_t writes;   // data and counter writes that went through
    uint64_t deletes;  // deletes that went through
};
/// Changes of objects with keys in [first_key, last_key] since the process started. Any thread.
VeskNvmChanges vesk_nvm_changes(uint32_t first_key, uint32_t last_key);

/// Adds the store's control-socket commands (pelorix-sim, at start-up).
void vesk_nvm_control_add_commands(void);

#endif

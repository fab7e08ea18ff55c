// Outside-world control of the simulated flash object store (nvm3.h), for pelorix-sim and tests.
// Firmware never includes this header.
//
// The store lives in the state directory, in the subdirectory VESK_NVM_DIR: one file per object,
// named by its key in eight lower-case hex digits, replaced whole on every write. A file that is
// not a whole object is set aside as NAME.damaged when the store opens (and reported on stderr);
// a NAME.new is a write that never finished and is removed.
#ifndef VESK_NVM_CONTROL_H
#define VESK_NVM_CONTROL_H

#include <stdint.h>

#include <string>

#define VESK_NVM_DIR "nvm3"

/// Path of the file that holds (or would hold) the object under key; "" while no state directory
/// is set. Any thread.
std::string vesk_nvm_object_path(uint32_t key);

/// Forgets the opened default instance as a restart of the chip does: the next nvm3_initDefault
/// reads the state directory again. No store call may be running. Any thread.
void vesk_nvm_close(void);

#endif

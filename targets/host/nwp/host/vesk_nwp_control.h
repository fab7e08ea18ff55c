// Outside-world control of the simulated network processor, for pelorix-sim, the control socket
// and tests. Firmware never includes this header. Every function may be called from any host
// thread. The processor's blocks add their controls here (radio environment, air, crypto engine
// and flash, BLE radio), each in its own section.
//
// Control-socket commands (vesk_nwp_control_add_commands):
//   {"cmd":"nwp_power_cut","point":"program|erase","count":N}   power goes after N more flash
//        bytes programmed (or sectors erased): pelorix-sim ends at once with exit status 72 and
//        the common flash keeps what was programmed so far -> "exit_status"
//   {"cmd":"nwp_wrap","supported":true|false}                   a part with(out) key wrapping
#ifndef VESK_NWP_CONTROL_H
#define VESK_NWP_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/// Adds the processor's control-socket commands (pelorix-sim, at start-up).
void vesk_nwp_control_add_commands(void);

// --- Kit thread ----------------------------------------------------------------------------------

/// Waits up to timeout_ms until the kit thread has run everything posted to it so far and the
/// processor's own thread everything due by now; true when both were idle in time. For tests that
/// must see an event delivered before they look.
bool vesk_nwp_kit_wait_idle(uint32_t timeout_ms);

// --- Common flash
// ---------------------------------------------------------------------------------

/// Exit status of pelorix-sim when an armed power cut strikes.
#define VESK_NWP_POWER_CUT_EXIT_STATUS 72

/// What an armed power cut counts: flash bytes programmed, or flash sectors erased.
typedef enum {
    VeskNwpPowerCutPointProgram = 0,
    VeskNwpPowerCutPointErase = 1,
} VeskNwpPowerCutPoint;

/// What the cut does: end the process at once (pelorix-sim), or freeze the flash as it is and
/// let the calls report success (unit tests; vesk_nwp_flash_power_restore brings power back).
typedef enum {
    VeskNwpPowerCutActionExit = 0,
    VeskNwpPowerCutActionFreeze = 1,
} VeskNwpPowerCutAction;

/// Raw access to the flash cells, past the NOR rules (tests lay out or damage contents).
void vesk_nwp_flash_read_raw(uint32_t address, void* out, size_t length);
void vesk_nwp_flash_write_raw(uint32_t address, const void* data, size_t length);
/// Every byte 0xFF.
void vesk_nwp_flash_erase_all(void);
/// Programmed bytes so far that asked to set a cleared bit (a firmware fault; each is logged).
uint32_t vesk_nwp_flash_set_bit_attempts(void);
/// Power goes after count more events of point (0: at the next one), before that event's change.
void vesk_nwp_flash_arm_power_cut(VeskNwpPowerCutPoint point, uint32_t count,
                                  VeskNwpPowerCutAction action);
/// Disarms; after a Freeze cut, the flash takes changes again. True if a cut had struck.
bool vesk_nwp_flash_power_restore(void);

// --- Crypto engine -------------------------------------------------------------------------------

/// Whether the part has the key-wrapping engine (default true); without it sl_si91x_wrap answers
/// SL_STATUS_CRYPTO_WRAP_UNSUPPORTED.
void vesk_nwp_crypto_set_wrap_supported(bool supported);
/// The next draws of the random generator answer "repeated words"
/// (SL_STATUS_TRNG_DUPLICATE_ENTROPY).
void vesk_nwp_crypto_report_trng_repeats(uint32_t draws);
/// A new device secret and no wrapped keys: from now on the engine is another chip's, and keys
/// this one wrapped are refused. Not kept in the state directory.
void vesk_nwp_crypto_become_other_device(void);

#endif

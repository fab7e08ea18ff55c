// The Matter port's access to the key store: provisioned records of the Main partition read into
// the stack's buffers, and ECDSA P-256 signing with a stored private key that never leaves the
// key store (the network processor signs with its wrapped form). Threads only; blocks on the
// network processor's flash. Matter thread in practice: nothing else reads these records.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "vesk_hal/crypto.h"

namespace chip::DeviceLayer::ONP {

// The stack's error for a key-store status (Ok is CHIP_NO_ERROR).
CHIP_ERROR TranslateVeskHalCryptoStatus(VeskHalCryptoStatus status);

namespace CryptoStorage {

// Copies record (key_type, key_id) into out_span and shortens it to the record's length;
// BUFFER_TOO_SMALL (span untouched) when it does not fit.
CHIP_ERROR LoadCryptoStorageKey(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                MutableByteSpan& out_span);
// As above; record_length is the record's length whenever it was read, also when too long.
CHIP_ERROR LoadCryptoStorageKey(VeskHalCryptoKeyType key_type, uint32_t key_id,
                                MutableByteSpan& out_span, size_t& record_length);
// Copies the record into value only when its length is exactly size: a shorter record would
// leave bytes unset, a longer one is not this value. INVALID_MESSAGE_LENGTH otherwise.
CHIP_ERROR LoadCryptoStorageValue(VeskHalCryptoKeyType key_type, uint32_t key_id, void* value,
                                  size_t size);
// Little-endian numbers of exactly their size; value is untouched on failure.
CHIP_ERROR LoadCryptoStorageUint16(VeskHalCryptoKeyType key_type, uint32_t key_id, uint16_t& value);
CHIP_ERROR LoadCryptoStorageUint32(VeskHalCryptoKeyType key_type, uint32_t key_id, uint32_t& value);
// ECDSA with SHA-256 over message by the 32-byte P-256 key of the record; out_span receives the
// raw r || s (64 bytes) and is shortened to it. UNKNOWN_KEY_TYPE for a record of another length.
CHIP_ERROR SignWithECDSA256Key(VeskHalCryptoKeyType key_type, uint32_t key_id,
                               const ByteSpan& message, MutableByteSpan& out_span);

}  // namespace CryptoStorage
}  // namespace chip::DeviceLayer::ONP

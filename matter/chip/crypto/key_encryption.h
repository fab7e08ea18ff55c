// Sealing of secrets at rest: a key-encryption key (KEK) wraps what the stack persists, so that
// the key-value store alone holds nothing usable. The KEK stays inside its provider; on the chip
// the provider is the hardware key store, on a host a key read from a protected file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/crypto/crypto.h"

namespace chip::Crypto {

class KeyEncryptionKeyProvider {
  public:
    // What wrapping may add to a plaintext: room for a nonce and an authentication tag.
    static constexpr size_t kMaxWrapOverhead = 32;

    virtual ~KeyEncryptionKeyProvider() = default;

    // Authenticated encryption of plaintext, bound to aad, with a fresh nonce each call. out
    // must hold plaintext.size() + kMaxWrapOverhead bytes and is shortened to the result.
    virtual CHIP_ERROR Wrap(ByteSpan aad, ByteSpan plaintext, MutableByteSpan& out) = 0;
    // The inverse. Input that was altered, wrapped under another KEK or with other aad:
    // INTEGRITY_CHECK_FAILED, and out holds nothing of it.
    virtual CHIP_ERROR Unwrap(ByteSpan aad, ByteSpan wrapped, MutableByteSpan& out) = 0;
};

// A software KEK held in RAM: AES-CCM-128, 13-byte random nonce, 16-byte tag; wrapped form is
// nonce || ciphertext || tag. For hosts and tests; the chip backs the interface by hardware.
class AesCcmKeyEncryptionKeyProvider : public KeyEncryptionKeyProvider {
  public:
    static constexpr size_t kKekLength = kAES_CCM128_Key_Length;
    static constexpr size_t kOverhead = kAES_CCM_Nonce_Length + kAES_CCM_Tag_Length;

    AesCcmKeyEncryptionKeyProvider() = default;
    ~AesCcmKeyEncryptionKeyProvider() override { Clear(); }
    AesCcmKeyEncryptionKeyProvider(const AesCcmKeyEncryptionKeyProvider&) = delete;
    AesCcmKeyEncryptionKeyProvider& operator=(const AesCcmKeyEncryptionKeyProvider&) = delete;

    // kek: exactly kKekLength bytes, else INVALID_ARGUMENT.
    CHIP_ERROR SetKek(ByteSpan kek);
    void Clear();
    bool IsInitialized() const { return mHasKek; }

    CHIP_ERROR Wrap(ByteSpan aad, ByteSpan plaintext, MutableByteSpan& out) override;
    CHIP_ERROR Unwrap(ByteSpan aad, ByteSpan wrapped, MutableByteSpan& out) override;

  private:
    uint8_t mKek[kKekLength] = {};
    bool mHasKek = false;
};

// A sealed per-fabric record: format version, then the provider's wrapped form. The aad binds
// the version, the record's kind and the fabric index, so that a record moved to another
// fabric or kind, or downgraded, does not unseal.
inline constexpr uint8_t kSealedRecordVersion = 1;
inline constexpr size_t kSealedRecordOverhead = 1 + KeyEncryptionKeyProvider::kMaxWrapOverhead;

CHIP_ERROR SealFabricRecord(KeyEncryptionKeyProvider& kek, char kind, uint8_t fabricIndex,
                            ByteSpan plaintext, MutableByteSpan& out);
// An unknown version: UNSUPPORTED_CHIP_FEATURE; a damaged record or wrong KEK:
// INTEGRITY_CHECK_FAILED. out is shortened to the plaintext.
CHIP_ERROR UnsealFabricRecord(KeyEncryptionKeyProvider& kek, char kind, uint8_t fabricIndex,
                              ByteSpan sealed, MutableByteSpan& out);

}  // namespace chip::Crypto

// The key-encryption key that seals what the Matter stack persists of its secrets (the fabrics'
// operational keys): an AES-128 key of the chip's key store, kept there in the network
// processor's wrapped form and used only by the processor's AES engine, so that neither the
// key-value store nor the key store holds it in the clear. Sealing is AES-CCM-128 (13-byte
// nonce, 16-byte tag, wrapped form nonce || ciphertext || tag) built from the engine's CBC and
// CTR modes. Matter thread; blocks on the network processor.
//
// The key is record (Aes128, kKekRecordId) of the Main partition. Provisioning may make it
// ("crypto gen 0 0 4D4B454B 1"); otherwise the first use makes it, which needs a writable key
// store and a processor that can wrap: a plain key-encryption key is never stored.
#pragma once

#include <cstdint>

#include "chip/crypto/key_encryption.h"
#include "vesk_hal/crypto.h"

namespace chip::DeviceLayer::ONP {

class KeyStoreKeyEncryptionKeyProvider final : public Crypto::KeyEncryptionKeyProvider {
  public:
    static constexpr uint32_t kKekRecordId = 0x4D4B454B;  // "MKEK"
    static constexpr size_t kOverhead = Crypto::kAES_CCM_Nonce_Length + Crypto::kAES_CCM_Tag_Length;
    // Plaintext bytes one call seals at most (the engine takes 1,400 bytes a call).
    static constexpr size_t kMaxPlaintextLength = 1024;

    // The loaded key is released by Clear only: the port's instance lives for the run.
    KeyStoreKeyEncryptionKeyProvider() = default;
    KeyStoreKeyEncryptionKeyProvider(const KeyStoreKeyEncryptionKeyProvider&) = delete;
    KeyStoreKeyEncryptionKeyProvider& operator=(const KeyStoreKeyEncryptionKeyProvider&) = delete;

    // Reads the key record, or makes and stores a wrapped one when there is none. Called by the
    // first Wrap or Unwrap; again after a failure. A stored key that is not wrapped is used (an
    // error is logged: provisioning should wrap it).
    CHIP_ERROR Init();
    // Forgets the loaded key (the record stays).
    void Clear();

    // INVALID_ARGUMENT above kMaxPlaintextLength; errors of Init.
    CHIP_ERROR Wrap(ByteSpan aad, ByteSpan plaintext, MutableByteSpan& out) override;
    CHIP_ERROR Unwrap(ByteSpan aad, ByteSpan wrapped, MutableByteSpan& out) override;

  private:
    // out = E(ctr0) || payload XOR E(ctr1..) with the nonce's counter blocks; the first block is
    // the tag's mask.
    CHIP_ERROR Ctr(const uint8_t* nonce, ByteSpan payload, uint8_t* mask, uint8_t* out);
    // The CBC-MAC of B0 || aad || payload.
    CHIP_ERROR Mac(const uint8_t* nonce, ByteSpan aad, ByteSpan payload, uint8_t* mac);

    VeskHalCryptoKey* mKek = nullptr;  // the record as stored (wrapped), while loaded
};

// The port's single instance, for the server's keyEncryptionKeyProvider.
Crypto::KeyEncryptionKeyProvider* GetKeyEncryptionKeyProvider();

}  // namespace chip::DeviceLayer::ONP

// The operational keystore over the stack's persistent storage. Each committed key pair is one
// record "f/<index>/k", sealed under the key-encryption key (see key_encryption.h); the store
// never sees the private key in the clear. A committed key is unsealed only for the time of a
// signature. Stack thread only.
#pragma once

#include "chip/crypto/key_encryption.h"
#include "chip/crypto/operational_keystore.h"
#include "chip/storage/storage.h"

namespace chip::Crypto {

class PersistentStorageOperationalKeystore : public OperationalKeystore {
  public:
    // Sealed record length: version, nonce, serialized key pair, tag (at most).
    static constexpr size_t kMaxRecordLength =
        kP256_SerializedKeypair_Length + kSealedRecordOverhead;

    PersistentStorageOperationalKeystore() = default;
    ~PersistentStorageOperationalKeystore() override { Finish(); }
    PersistentStorageOperationalKeystore(const PersistentStorageOperationalKeystore&) = delete;
    PersistentStorageOperationalKeystore& operator=(const PersistentStorageOperationalKeystore&) =
        delete;

    // Both must outlive the keystore (or the next Finish).
    CHIP_ERROR Init(PersistentStorageDelegate* storage, KeyEncryptionKeyProvider* kek);
    // Forgets the pending key pair and the storage.
    void Finish();

    bool HasPendingOpKeypair() const override { return mPendingValid; }
    bool HasOpKeypairForFabric(FabricIndex fabricIndex) const override;
    CHIP_ERROR NewOpKeypairForFabric(FabricIndex fabricIndex, MutableByteSpan& outCsr) override;
    CHIP_ERROR ActivateOpKeypairForFabric(FabricIndex fabricIndex,
                                          const P256PublicKey& nocPublicKey) override;
    CHIP_ERROR CommitOpKeypairForFabric(FabricIndex fabricIndex) override;
    void RevertPendingKeypair() override;
    CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex fabricIndex) override;
    // A stored record that does not unseal (damaged, foreign or under another KEK) gives the
    // unseal error and no signature.
    CHIP_ERROR SignWithOpKeypair(FabricIndex fabricIndex, ByteSpan message,
                                 MutableByteSpan& outSignature) const override;

  private:
    CHIP_ERROR LoadKeypair(FabricIndex fabricIndex, P256Keypair& out) const;

    PersistentStorageDelegate* mStorage = nullptr;
    KeyEncryptionKeyProvider* mKek = nullptr;
    P256Keypair mPendingKeypair;
    FabricIndex mPendingIndex = kUndefinedFabricIndex;
    bool mPendingValid = false;
    bool mPendingActive = false;  // signs for mPendingIndex in place of the committed key
};

}  // namespace chip::Crypto

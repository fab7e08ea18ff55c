/*
 * Holds at most one pending key pair in memory and keeps the committed ones as sealed records in
 * storage, one per fabric. A key pair passes through New, Activate and Commit in that order;
 * Commit writes the record and then empties the pending slot. Signing takes the activated pending
 * pair if it belongs to the fabric, and otherwise unseals the stored record for that one call. A
 * pending pair can only come into being after Init, and Init and Finish both drop it, so a valid
 * pending pair implies that storage and KEK are set.
 */
#include "chip/crypto/persistent_storage_operational_keystore.h"

#include <cstdio>

namespace chip::Crypto {

namespace {

constexpr char kRecordKind = 'k';

bool IsValidIndex(FabricIndex index) {
    return index >= kMinValidFabricIndex && index <= kMaxValidFabricIndex;
}

void RecordKey(char (&out)[kMaxPersistentStorageKeyLength], FabricIndex index) {
    // The index is written in hexadecimal: fabric 10 has its record under "f/a/k". Changing the
    // format would orphan the records already stored.
    snprintf(out, sizeof(out), "f/%x/%c", index, kRecordKind);
}

}  // namespace

CHIP_ERROR PersistentStorageOperationalKeystore::Init(PersistentStorageDelegate* storage,
                                                      KeyEncryptionKeyProvider* kek) {
    VerifyOrReturnError(storage != nullptr && kek != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    // A pending pair made before a second Init must not be committed to the new storage.
    RevertPendingKeypair();
    mStorage = storage;
    mKek = kek;
    return CHIP_NO_ERROR;
}

void PersistentStorageOperationalKeystore::Finish() {
    RevertPendingKeypair();
    mStorage = nullptr;
    mKek = nullptr;
}

bool PersistentStorageOperationalKeystore::HasOpKeypairForFabric(FabricIndex fabricIndex) const {
    if (mStorage == nullptr || !IsValidIndex(fabricIndex))
        return false;
    // A pending pair that is not yet activated does not count, so the answer still depends on the
    // stored record.
    if (mPendingValid && mPendingActive && mPendingIndex == fabricIndex)
        return true;
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(key, fabricIndex);
    // Checks presence only; nothing is unsealed, so a damaged record also gives true.
    return mStorage->SyncDoesKeyExist(key);
}

CHIP_ERROR PersistentStorageOperationalKeystore::NewOpKeypairForFabric(FabricIndex fabricIndex,
                                                                       MutableByteSpan& outCsr) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidIndex(fabricIndex), CHIP_ERROR_INVALID_FABRIC_INDEX);
    // With a pair pending for fabric 2, a call for fabric 3 fails and leaves it alone, while a
    // second call for fabric 2 replaces it.
    VerifyOrReturnError(!mPendingValid || mPendingIndex == fabricIndex,
                        CHIP_ERROR_INVALID_FABRIC_INDEX);
    // Also resets mPendingActive, so the new pair has to be activated itself. The old pair is gone
    // even if generation fails below.
    RevertPendingKeypair();
    ReturnErrorOnFailure(mPendingKeypair.Initialize());
    const CHIP_ERROR err = mPendingKeypair.NewCertificateSigningRequest(outCsr);
    if (!err.IsSuccess()) {
        mPendingKeypair.Clear();
        return err;
    }
    // Set only once the CSR is written, so a failure above leaves the slot empty rather than half
    // filled.
    mPendingIndex = fabricIndex;
    mPendingValid = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOperationalKeystore::ActivateOpKeypairForFabric(
    FabricIndex fabricIndex, const P256PublicKey& nocPublicKey) {
    VerifyOrReturnError(mPendingValid && mPendingIndex == fabricIndex,
                        CHIP_ERROR_INVALID_FABRIC_INDEX);
    // Ties the certificate to the key: signatures made with any other key would not verify against
    // the NOC.
    VerifyOrReturnError(mPendingKeypair.Pubkey().Matches(nocPublicKey),
                        CHIP_ERROR_INVALID_ARGUMENT);
    mPendingActive = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PersistentStorageOperationalKeystore::CommitOpKeypairForFabric(FabricIndex fabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mPendingValid && mPendingIndex == fabricIndex,
                        CHIP_ERROR_INVALID_FABRIC_INDEX);
    // A pending pair whose public key was never matched against a NOC must not replace the
    // committed one.
    VerifyOrReturnError(mPendingActive, CHIP_ERROR_INCORRECT_STATE);
    uint8_t plain[kP256_SerializedKeypair_Length];
    MutableByteSpan plainSpan(plain);
    uint8_t record[kMaxRecordLength];
    MutableByteSpan recordSpan(record);
    CHIP_ERROR err = mPendingKeypair.Serialize(plainSpan);
    if (err.IsSuccess())
        err = SealFabricRecord(*mKek, kRecordKind, fabricIndex, plainSpan, recordSpan);
    // Runs before the error check so that the serialized private key leaves the stack buffer on
    // failure too.
    ClearSecretData(plain, sizeof(plain));
    ReturnErrorOnFailure(err);
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(key, fabricIndex);
    // If the write fails, the pending pair stays valid and active, so the caller can commit again
    // or revert.
    ReturnErrorOnFailure(
        mStorage->SyncSetKeyValue(key, record, static_cast<uint16_t>(recordSpan.size())));
    // From here on the fabric signs with the stored record, which now holds the same key.
    RevertPendingKeypair();
    return CHIP_NO_ERROR;
}

void PersistentStorageOperationalKeystore::RevertPendingKeypair() {
    mPendingKeypair.Clear();
    mPendingIndex = kUndefinedFabricIndex;
    mPendingValid = false;
    mPendingActive = false;
}

CHIP_ERROR PersistentStorageOperationalKeystore::RemoveOpKeypairForFabric(FabricIndex fabricIndex) {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidIndex(fabricIndex), CHIP_ERROR_INVALID_FABRIC_INDEX);
    bool existed = false;
    if (mPendingValid && mPendingIndex == fabricIndex) {
        // Dropped before the storage is touched, so it is gone even if the deletion fails.
        RevertPendingKeypair();
        existed = true;
    }
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(key, fabricIndex);
    const CHIP_ERROR err = mStorage->SyncDeleteKeyValue(key);
    if (err.IsSuccess())
        return CHIP_NO_ERROR;
    // A fabric that had only a pending pair has no record; removing it still counts as success.
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        return existed ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_FABRIC_INDEX;
    return err;
}

CHIP_ERROR PersistentStorageOperationalKeystore::LoadKeypair(FabricIndex fabricIndex,
                                                             P256Keypair& out) const {
    VerifyOrReturnError(mStorage != nullptr, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(IsValidIndex(fabricIndex), CHIP_ERROR_INVALID_FABRIC_INDEX);
    char key[kMaxPersistentStorageKeyLength];
    RecordKey(key, fabricIndex);
    uint8_t record[kMaxRecordLength];
    // Goes in as the buffer's capacity and comes back as the length of the record.
    uint16_t recordLen = sizeof(record);
    CHIP_ERROR err = mStorage->SyncGetKeyValue(key, record, recordLen);
    if (err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
        return CHIP_ERROR_INVALID_FABRIC_INDEX;
    // Longer than any record we write: not ours.
    if (err == CHIP_ERROR_BUFFER_TOO_SMALL)
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    ReturnErrorOnFailure(err);
    uint8_t plain[kMaxRecordLength];
    MutableByteSpan plainSpan(plain);
    err =
        UnsealFabricRecord(*mKek, kRecordKind, fabricIndex, ByteSpan(record, recordLen), plainSpan);
    if (err.IsSuccess())
        err = out.Deserialize(plainSpan);
    // Clears the whole buffer, whatever the outcome, since a failed Deserialize may leave key
    // bytes in it.
    ClearSecretData(plain, sizeof(plain));
    return err;
}

CHIP_ERROR PersistentStorageOperationalKeystore::SignWithOpKeypair(
    FabricIndex fabricIndex, ByteSpan message, MutableByteSpan& outSignature) const {
    // Checked first because the signing calls below are given a fixed length, not the span's own
    // size.
    VerifyOrReturnError(outSignature.size() >= kP256_ECDSA_Signature_Length_Raw,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    if (mPendingValid && mPendingActive && mPendingIndex == fabricIndex) {
        ReturnErrorOnFailure(mPendingKeypair.ECDSA_sign_msg(
            message.data(), message.size(), outSignature.data(), kP256_ECDSA_Signature_Length_Raw));
    } else {
        P256Keypair keypair;  // clears itself when it goes
        ReturnErrorOnFailure(LoadKeypair(fabricIndex, keypair));
        ReturnErrorOnFailure(keypair.ECDSA_sign_msg(
            message.data(), message.size(), outSignature.data(), kP256_ECDSA_Signature_Length_Raw));
    }
    // Reached only after a successful signature; on an error the caller's span keeps its size.
    outSignature.reduce_size(kP256_ECDSA_Signature_Length_Raw);
    return CHIP_NO_ERROR;
}

}  // namespace chip::Crypto

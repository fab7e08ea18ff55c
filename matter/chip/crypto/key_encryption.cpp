/*
 * Turns a plaintext record into a versioned, authenticated blob and back. The seal and unseal
 * functions handle the leading version byte and build the associated data, then pass the rest to
 * the provider they are given. The AES-CCM provider needs a successful SetKek first; after Clear,
 * wrapping and unwrapping are refused until a key is set again.
 */
#include "chip/crypto/key_encryption.h"

#include <cstring>

namespace chip::Crypto {

CHIP_ERROR AesCcmKeyEncryptionKeyProvider::SetKek(ByteSpan kek) {
    // Checked before anything is written, so a rejected key leaves an earlier one in force.
    VerifyOrReturnError(kek.size() == kKekLength, CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(mKek, kek.data(), kKekLength);
    mHasKek = true;
    return CHIP_NO_ERROR;
}

void AesCcmKeyEncryptionKeyProvider::Clear() {
    ClearSecretData(mKek, sizeof(mKek));
    mHasKek = false;
}

CHIP_ERROR AesCcmKeyEncryptionKeyProvider::Wrap(ByteSpan aad, ByteSpan plaintext,
                                                MutableByteSpan& out) {
    VerifyOrReturnError(mHasKek, CHIP_ERROR_INCORRECT_STATE);
    // A 32-byte plaintext needs 61 bytes: nonce at 0, ciphertext at 13, tag at 45.
    VerifyOrReturnError(out.size() >= plaintext.size() + kOverhead, CHIP_ERROR_BUFFER_TOO_SMALL);
    uint8_t* nonce = out.data();
    uint8_t* body = nonce + kAES_CCM_Nonce_Length;
    uint8_t* tag = body + plaintext.size();
    // Repeating a nonce under one key breaks CCM, so a failed random draw must stop the wrap.
    ReturnErrorOnFailure(DRBG_get_bytes(nonce, kAES_CCM_Nonce_Length));
    ReturnErrorOnFailure(AES_CCM_encrypt(plaintext.data(), plaintext.size(), aad.data(), aad.size(),
                                         mKek, nonce, kAES_CCM_Nonce_Length, body, tag,
                                         kAES_CCM_Tag_Length));
    out.reduce_size(plaintext.size() + kOverhead);
    return CHIP_NO_ERROR;
}

CHIP_ERROR AesCcmKeyEncryptionKeyProvider::Unwrap(ByteSpan aad, ByteSpan wrapped,
                                                  MutableByteSpan& out) {
    VerifyOrReturnError(mHasKek, CHIP_ERROR_INCORRECT_STATE);
    // Keeps the unsigned subtraction below from wrapping around; exactly kOverhead bytes means an
    // empty plaintext.
    VerifyOrReturnError(wrapped.size() >= kOverhead, CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    const size_t len = wrapped.size() - kOverhead;
    VerifyOrReturnError(out.size() >= len, CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint8_t* nonce = wrapped.data();
    const uint8_t* body = nonce + kAES_CCM_Nonce_Length;
    const CHIP_ERROR err =
        AES_CCM_decrypt(body, len, aad.data(), aad.size(), body + len, kAES_CCM_Tag_Length, mKek,
                        nonce, kAES_CCM_Nonce_Length, out.data());
    if (!err.IsSuccess()) {
        // CCM recovers plaintext before the tag can be checked, so unverified bytes may already be
        // in out.
        ClearSecretData(out.data(), len);
        out.reduce_size(0);
        return err;
    }
    out.reduce_size(len);
    return CHIP_NO_ERROR;
}

namespace {

struct RecordAad {
    // Sealing and unsealing must build identical bytes; a changed layout makes stored records fail
    // to unseal.
    uint8_t bytes[8];
    RecordAad(uint8_t version, char kind, uint8_t fabricIndex)
        : bytes{'O', 'P', 'R', 'S', version, static_cast<uint8_t>(kind), fabricIndex, 0} {}
    ByteSpan Span() const { return ByteSpan(bytes, sizeof(bytes)); }
};

}  // namespace

CHIP_ERROR SealFabricRecord(KeyEncryptionKeyProvider& kek, char kind, uint8_t fabricIndex,
                            ByteSpan plaintext, MutableByteSpan& out) {
    // Sized for the interface's maximum overhead: a 32-byte plaintext needs 65 bytes here, though
    // AES-CCM yields 62.
    VerifyOrReturnError(
        out.size() >= 1 + plaintext.size() + KeyEncryptionKeyProvider::kMaxWrapOverhead,
        CHIP_ERROR_BUFFER_TOO_SMALL);
    const RecordAad aad(kSealedRecordVersion, kind, fabricIndex);
    MutableByteSpan wrapped(out.data() + 1, out.size() - 1);
    ReturnErrorOnFailure(kek.Wrap(aad.Span(), plaintext, wrapped));
    out[0] = kSealedRecordVersion;
    out.reduce_size(1 + wrapped.size());
    return CHIP_NO_ERROR;
}

CHIP_ERROR UnsealFabricRecord(KeyEncryptionKeyProvider& kek, char kind, uint8_t fabricIndex,
                              ByteSpan sealed, MutableByteSpan& out) {
    VerifyOrReturnError(!sealed.empty(), CHIP_ERROR_INTEGRITY_CHECK_FAILED);
    // Tested before decryption, so an unknown format is reported as such and not as damage.
    VerifyOrReturnError(sealed[0] == kSealedRecordVersion, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    const RecordAad aad(sealed[0], kind, fabricIndex);
    return kek.Unwrap(aad.Span(), sealed.SubSpan(1), out);
}

}  // namespace chip::Crypto

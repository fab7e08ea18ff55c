/*
 * Loads a device's attestation certificates, certification declaration and signing key into
 * fixed-size members and serves them from there. Init must succeed before the getters and signing
 * can be relied on; afterwards the directory is not read again. The getters copy into the caller's
 * span and shrink it to the length written, while signing uses the key pair held in memory.
 */
#include "chip/platform/posix/attestation_files.h"

#include <cstdio>
#include <cstring>

namespace chip::Credentials {

namespace {

// Reads a whole file of 1 to cap bytes into buf and sets len to the number of bytes read. An empty
// file is an error.
CHIP_ERROR ReadFile(const char* dir, const char* name, uint8_t* buf, size_t cap, size_t& len) {
    char path[512];
    const int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
    // snprintf returns the length it needed, so 512 or more means the path was cut short and must
    // not be opened.
    VerifyOrReturnError(n > 0 && static_cast<size_t>(n) < sizeof(path),
                        CHIP_ERROR_INVALID_ARGUMENT);
    FILE* f = fopen(path, "rb");
    VerifyOrReturnError(f != nullptr, CHIP_ERROR_NOT_FOUND);
    len = fread(buf, 1, cap, f);
    // Tries for one byte beyond cap. A file of exactly cap bytes passes, and a longer one is
    // refused instead of being silently truncated.
    const bool more = fgetc(f) != EOF;
    fclose(f);
    VerifyOrReturnError(!more, CHIP_ERROR_BUFFER_TOO_SMALL);
    return len > 0 ? CHIP_NO_ERROR : CHIP_ERROR_READ_FAILED;
}

CHIP_ERROR CopyOut(const uint8_t* data, size_t len, MutableByteSpan& out) {
    // Length 0 marks an item that has not been loaded.
    VerifyOrReturnError(len > 0, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(out.size() >= len, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(out.data(), data, len);
    // The caller learns the length from the shrunken span: a 600-byte span receiving 540 bytes
    // ends up with size 540.
    out.reduce_size(len);
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR FileDeviceAttestationCredentialsProvider::Init(const char* directory) {
    VerifyOrReturnError(directory != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(ReadFile(directory, "dac.der", mDac, sizeof(mDac), mDacLen));
    ReturnErrorOnFailure(ReadFile(directory, "pai.der", mPai, sizeof(mPai), mPaiLen));
    ReturnErrorOnFailure(ReadFile(directory, "cd.der", mCd, sizeof(mCd), mCdLen));
    // The spare byte lets a file one byte too long be read with its real length, 98 instead of 97,
    // so Deserialize is given the true size.
    uint8_t key[Crypto::kP256_SerializedKeypair_Length + 1];
    size_t keyLen = 0;
    ReturnErrorOnFailure(ReadFile(directory, "dac-key.bin", key, sizeof(key), keyLen));
    const CHIP_ERROR err = mKey.Deserialize(ByteSpan(key, keyLen));
    // Wipes the private key from the stack before returning, whether or not Deserialize accepted
    // it.
    Crypto::ClearSecretData(key, sizeof(key));
    return err;
}

// Call it after Init, which would otherwise overwrite the declaration with the one from cd.der. An
// empty span is refused because length 0 stands for no declaration.
CHIP_ERROR FileDeviceAttestationCredentialsProvider::SetCertificationDeclaration(ByteSpan cd) {
    VerifyOrReturnError(!cd.empty() && cd.size() <= sizeof(mCd), CHIP_ERROR_INVALID_ARGUMENT);
    memcpy(mCd, cd.data(), cd.size());
    mCdLen = cd.size();
    return CHIP_NO_ERROR;
}

CHIP_ERROR FileDeviceAttestationCredentialsProvider::GetCertificationDeclaration(
    MutableByteSpan& out) {
    return CopyOut(mCd, mCdLen, out);
}

// Reports success with an empty span, meaning there is no firmware information to offer.
CHIP_ERROR FileDeviceAttestationCredentialsProvider::GetFirmwareInformation(MutableByteSpan& out) {
    out.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR FileDeviceAttestationCredentialsProvider::GetDeviceAttestationCert(
    MutableByteSpan& out) {
    return CopyOut(mDac, mDacLen, out);
}

CHIP_ERROR FileDeviceAttestationCredentialsProvider::GetProductAttestationIntermediateCert(
    MutableByteSpan& out) {
    return CopyOut(mPai, mPaiLen, out);
}

CHIP_ERROR FileDeviceAttestationCredentialsProvider::SignWithDeviceAttestationKey(
    const ByteSpan& message, MutableByteSpan& out) {
    VerifyOrReturnError(mKey.IsInitialized(), CHIP_ERROR_INCORRECT_STATE);
    // The signature has a fixed raw length, so the space is checked before signing and the span is
    // cut to exactly that length afterwards.
    VerifyOrReturnError(out.size() >= Crypto::kP256_ECDSA_Signature_Length_Raw,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    ReturnErrorOnFailure(mKey.ECDSA_sign_msg(message.data(), message.size(), out.data(),
                                             Crypto::kP256_ECDSA_Signature_Length_Raw));
    out.reduce_size(Crypto::kP256_ECDSA_Signature_Length_Raw);
    return CHIP_NO_ERROR;
}

}  // namespace chip::Credentials

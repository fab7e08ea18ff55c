/*
 * Serves the device's attestation data from two sources. Certificates and the signing key are
 * addressed by record id in the crypto storage, while the certification declaration must first be
 * supplied through SetCertificationDeclaration and is then served from a heap copy. Both accessors
 * at the end return the same object, so a declaration set through one is visible through the
 * other.
 */
#include "matter_glue/platform/onp/onp_dac_provider.h"

#include <cstdlib>
#include <cstring>

#include "chip/core/logging.h"
#include "core/check.h"
#include "matter_glue/platform/onp/crypto_storage.h"

namespace chip::Credentials::ONP {

namespace {

// MatterAttestation record ids.
constexpr uint32_t kDacPrivateKeyId = 0x00;
// These ids select the stored records, so changing one here would make the lookup miss what was
// stored under it.
constexpr uint32_t kDacCertId = 0x01;
constexpr uint32_t kPaiCertId = 0x02;

namespace Storage = DeviceLayer::ONP::CryptoStorage;

ONPDACProvider sInstance;

}  // namespace

CHIP_ERROR ONPDACProvider::GetCertificationDeclaration(MutableByteSpan& outBuffer) {
    VerifyOrReturnError(m_cd_buffer != nullptr, CHIP_ERROR_CERT_NOT_FOUND);
    // On success the copy also shrinks outBuffer to the declaration's size, which is how the
    // caller learns the length.
    VerifyOrReturnError(CopySpanToMutableSpan(ByteSpan(m_cd_buffer, m_cd_size), outBuffer),
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ONPDACProvider::GetFirmwareInformation(MutableByteSpan& outBuffer) {
    // Success with an empty span tells the caller that there is no firmware information.
    outBuffer.reduce_size(0);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ONPDACProvider::GetDeviceAttestationCert(MutableByteSpan& outBuffer) {
    return Storage::LoadCryptoStorageKey(VeskHalCryptoKeyTypeMatterAttestation, kDacCertId,
                                         outBuffer);
}

CHIP_ERROR ONPDACProvider::GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) {
    return Storage::LoadCryptoStorageKey(VeskHalCryptoKeyTypeMatterAttestation, kPaiCertId,
                                         outBuffer);
}

CHIP_ERROR ONPDACProvider::SignWithDeviceAttestationKey(const ByteSpan& message,
                                                        MutableByteSpan& outSignature) {
    // The key is passed by id only, so its bytes do not appear in this class.
    return Storage::SignWithECDSA256Key(VeskHalCryptoKeyTypeMatterAttestation, kDacPrivateKeyId,
                                        message, outSignature);
}

CHIP_ERROR ONPDACProvider::SetCertificationDeclaration(const uint8_t* buffer, size_t size) {
    vesk_check(buffer != nullptr);
    if (size > kMaxCertificationDeclarationSize) {
        ChipLogError(DeviceLayer, "Certification declaration of %u bytes refused",
                     static_cast<unsigned>(size));
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    // Tested before the stored copy is looked at, so an empty declaration is accepted at any time
    // and never conflicts with one already held.
    if (size == 0)
        return CHIP_NO_ERROR;
    if (m_cd_buffer != nullptr) {
        // Commissioners may already hold the first one; it is not swapped under them.
        if (m_cd_size == size && memcmp(m_cd_buffer, buffer, size) == 0)
            return CHIP_NO_ERROR;
        ChipLogError(DeviceLayer, "A different certification declaration was refused");
        return CHIP_ERROR_INCORRECT_STATE;
    }
    m_cd_buffer = static_cast<uint8_t*>(malloc(size));
    memcpy(m_cd_buffer, buffer, size);
    m_cd_size = size;
    return CHIP_NO_ERROR;
}

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    return &sInstance;
}

ONPDACProvider& GetONPDACProvider() {
    return sInstance;
}

}  // namespace chip::Credentials::ONP

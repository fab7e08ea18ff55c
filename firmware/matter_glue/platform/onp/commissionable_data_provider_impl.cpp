/*
 * Serves the stack's commissioning data by mapping each getter to one record id under the
 * MatterSetup key type and handing the load to CryptoStorage, whose error comes back unchanged.
 * Numbers must have exactly their own size in the record, while salt and verifier may have any
 * length that fits the caller's span. The setters store nothing.
 */
#include "matter_glue/platform/onp/commissionable_data_provider_impl.h"

#include "matter_glue/platform/onp/crypto_storage.h"

namespace chip::DeviceLayer::ONP {

namespace {

// MatterSetup record ids.
constexpr uint32_t kSpake2pSaltId = 0x00;
constexpr uint32_t kSpake2pVerifierId = 0x01;
constexpr uint32_t kSpake2pIterationCountId = 0x02;
constexpr uint32_t kSetupDiscriminatorId = 0x03;
constexpr uint32_t kSetupPasscodeId = 0x04;

// An id counts only together with this key type: the pair names the record.
constexpr VeskHalCryptoKeyType kSetup = VeskHalCryptoKeyTypeMatterSetup;

CommissionableDataProviderImpl sInstance;

}  // namespace

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& discriminator) {
    // The record must be exactly 2 bytes, low byte first: 00 0F reads as 0x0F00, or 3840.
    return CryptoStorage::LoadCryptoStorageUint16(kSetup, kSetupDiscriminatorId, discriminator);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupDiscriminator(uint16_t discriminator) {
    (void)discriminator;
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    return CryptoStorage::LoadCryptoStorageUint32(kSetup, kSpake2pIterationCountId, iterationCount);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    return CryptoStorage::LoadCryptoStorageKey(kSetup, kSpake2pSaltId, saltBuf);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifierBuf,
                                                              size_t& outVerifierLen) {
    // outVerifierLen is set even when verifierBuf is too small: a 97-byte record and a 64-byte
    // span give BUFFER_TOO_SMALL and 97.
    return CryptoStorage::LoadCryptoStorageKey(kSetup, kSpake2pVerifierId, verifierBuf,
                                               outVerifierLen);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    return CryptoStorage::LoadCryptoStorageUint32(kSetup, kSetupPasscodeId, setupPasscode);
}

CHIP_ERROR CommissionableDataProviderImpl::SetSetupPasscode(uint32_t setupPasscode) {
    (void)setupPasscode;
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

CommissionableDataProvider* GetCommissionableDataProvider() {
    return &sInstance;
}

}  // namespace chip::DeviceLayer::ONP

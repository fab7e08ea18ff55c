// Providers the platform supplies: setup data for commissioning, attestation credentials and
// the device's identity. Getters run on the stack's thread; the platform installs its
// instances before the server starts (Set...) and keeps them for the life of the stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip {

namespace DeviceLayer {

class CommissionableDataProvider {
  public:
    virtual ~CommissionableDataProvider() = default;
    virtual CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) = 0;
    virtual CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) = 0;
    virtual CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) = 0;
    virtual CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) = 0;
    // The serialized verifier (w0 || L); outVerifierLen is its length even when it does not fit.
    virtual CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) = 0;
    virtual CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) = 0;
    virtual CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) = 0;
};

class DeviceInstanceInfoProvider {
  public:
    virtual ~DeviceInstanceInfoProvider() = default;
    // Text getters write a terminated string of at most bufSize - 1 characters.
    virtual CHIP_ERROR GetVendorName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetVendorId(uint16_t& vendorId) = 0;
    virtual CHIP_ERROR GetProductName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductId(uint16_t& productId) = 0;
    virtual CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductURL(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) = 0;
    virtual CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) = 0;
    virtual CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) = 0;
    virtual CHIP_ERROR GetProductFinish(uint8_t* finish) {
        (void)finish;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    virtual CHIP_ERROR GetProductPrimaryColor(uint8_t* primaryColor) {
        (void)primaryColor;
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

// Null until the platform installs one.
CommissionableDataProvider* GetCommissionableDataProvider();
void SetCommissionableDataProvider(CommissionableDataProvider* provider);
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider();
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider);

}  // namespace DeviceLayer

namespace Credentials {

class DeviceAttestationCredentialsProvider {
  public:
    virtual ~DeviceAttestationCredentialsProvider() = default;
    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) = 0;
    // DER certificates.
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) = 0;
    // ECDSA P-256 with SHA-256 over message, raw r || s (64 bytes).
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                                    MutableByteSpan& outSignature) = 0;
};

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);

}  // namespace Credentials
}  // namespace chip

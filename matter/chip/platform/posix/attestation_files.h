// Device attestation credentials from files (host tools and tests): dac.der, pai.der, cd.der
// (the certification declaration) and dac-key.bin (public key then private scalar, 97 bytes)
// in one directory.
#pragma once
#include "chip/credentials/chip_cert.h"
#include "chip/platform/providers.h"

namespace chip::Credentials {

class FileDeviceAttestationCredentialsProvider : public DeviceAttestationCredentialsProvider {
  public:
    static constexpr size_t kMaxCDLength = 600;

    CHIP_ERROR Init(const char* directory);
    // Replaces the certification declaration read from the directory.
    CHIP_ERROR SetCertificationDeclaration(ByteSpan cd);

    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) override;

  private:
    uint8_t mDac[kMaxDERCertLength] = {};
    size_t mDacLen = 0;
    uint8_t mPai[kMaxDERCertLength] = {};
    size_t mPaiLen = 0;
    uint8_t mCd[kMaxCDLength] = {};
    size_t mCdLen = 0;
    Crypto::P256Keypair mKey;
};

}  // namespace chip::Credentials

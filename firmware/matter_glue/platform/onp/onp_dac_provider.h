// Device attestation credentials: the DAC and PAI certificates from the key store's
// MatterAttestation records, the attestation signature made by the network processor with the
// stored (wrapped) DAC key, and the certification declaration that the other side sends in its
// Initialization frame. Getters and SetCertificationDeclaration run on the Matter thread (or
// with the stack lock held): the frame's contents are handed over as Matter-thread work, never
// from the link's receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/platform/providers.h"

namespace chip::Credentials::ONP {

class ONPDACProvider final : public DeviceAttestationCredentialsProvider {
  public:
    // Bytes of the Initialization frame's declaration field; a longer declaration is refused.
    static constexpr size_t kMaxCertificationDeclarationSize = 512;

    // CERT_NOT_FOUND before a declaration was set.
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& outBuffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message,
                                            MutableByteSpan& outSignature) override;

    // Copies the declaration; a null buffer is a failed check. Size 0 stores nothing; above
    // kMaxCertificationDeclarationSize: INVALID_ARGUMENT. The first stored declaration stays for
    // the run: a later frame (the other side restarted) with the same bytes is a no-op, with
    // other bytes INCORRECT_STATE.
    CHIP_ERROR SetCertificationDeclaration(const uint8_t* buffer, size_t size);

  private:
    uint8_t* m_cd_buffer = nullptr;  // heap copy of the declaration, for the rest of the run
    size_t m_cd_size = 0;            // bytes of m_cd_buffer
};

// The port's single instance, for SetDeviceAttestationCredentialsProvider.
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();
// The same instance with its setter, for the Initialization frame.
ONPDACProvider& GetONPDACProvider();

}  // namespace chip::Credentials::ONP

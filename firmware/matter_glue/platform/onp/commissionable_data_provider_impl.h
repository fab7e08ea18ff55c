// Setup data for commissioning from the key store's MatterSetup records, written at provisioning:
// the SPAKE2+ salt, verifier and iteration count, the discriminator and the passcode. Nothing is
// cached: each getter reads its record. Matter thread.
#pragma once

#include "chip/platform/providers.h"

namespace chip::DeviceLayer::ONP {

class CommissionableDataProviderImpl final : public CommissionableDataProvider {
  public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& discriminator) override;
    // The setup data is provisioned, not set at run time: NOT_IMPLEMENTED.
    CHIP_ERROR SetSetupDiscriminator(uint16_t discriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;
};

// The port's single instance, for SetCommissionableDataProvider.
CommissionableDataProvider* GetCommissionableDataProvider();

}  // namespace chip::DeviceLayer::ONP

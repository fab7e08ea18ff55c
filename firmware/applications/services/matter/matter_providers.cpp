/*
 * Collects the port's provider objects and two forwarding functions into one table, which the
 * service reads when it starts the server and when it handles an Initialization frame. The
 * forwarders turn member calls on the provider objects into the plain function pointers the table
 * holds.
 */
#include "applications/services/matter/matter_providers.h"

#include "matter_glue/platform/onp/commissionable_data_provider_impl.h"
#include "matter_glue/platform/onp/device_info_provider_impl.h"
#include "matter_glue/platform/onp/device_instance_info_provider_impl.h"
#include "matter_glue/platform/onp/key_encryption_key_provider.h"
#include "matter_glue/platform/onp/onp_dac_provider.h"

namespace {

CHIP_ERROR set_certification_declaration(const uint8_t* data, size_t size) {
    return chip::Credentials::ONP::GetONPDACProvider().SetCertificationDeclaration(data, size);
}

void set_hardware_version(uint16_t number, const char* text) {
    chip::DeviceLayer::ONP::GetDeviceInstanceInfoProviderImpl().SetHardwareVersion(number, text);
}

}  // namespace

// The port's providers read the key store; the certification declaration and the hardware
// version come from the other side.
const MatterProviders& matter_providers() {
    // Built on the first call and shared afterwards; C++ makes that first construction safe across
    // threads. The initialisers match the struct's members by position, so both orders have to
    // change together.
    static const MatterProviders providers = {
        chip::DeviceLayer::ONP::GetCommissionableDataProvider(),
        chip::DeviceLayer::ONP::GetDeviceInstanceInfoProvider(),
        chip::Credentials::ONP::GetDeviceAttestationCredentialsProvider(),
        chip::DeviceLayer::ONP::GetDeviceInfoProvider(),
        chip::DeviceLayer::ONP::GetKeyEncryptionKeyProvider(),
        set_certification_declaration,
        set_hardware_version,
    };
    return providers;
}

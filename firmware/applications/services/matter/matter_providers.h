#pragma once

// What the Matter service takes from the platform's providers: the objects it installs in the
// stack before the server starts, and the two calls that hand them the Initialization frame's
// data. One set for the life of the firmware.

#include <stddef.h>
#include <stdint.h>

#include "chip/crypto/key_encryption.h"
#include "chip/platform/configuration.h"
#include "chip/platform/providers.h"

struct MatterProviders {
    chip::DeviceLayer::CommissionableDataProvider* commissionable_data;   // setup data
    chip::DeviceLayer::DeviceInstanceInfoProvider* device_instance_info;  // identity
    chip::Credentials::DeviceAttestationCredentialsProvider* attestation;
    chip::DeviceLayer::DeviceInfoProvider* device_info;  // user labels
    // Seals the fabrics' operational keys and IPKs in the key-value store.
    chip::Crypto::KeyEncryptionKeyProvider* key_encryption_key;
    // The certification declaration (size bytes, at most 512) and the hardware version of the
    // Initialization frame; text is terminated. Matter thread; called again for every later frame
    // (the other side restarted), which the provider may refuse.
    CHIP_ERROR (*set_certification_declaration)(const uint8_t* data, size_t size);
    void (*set_hardware_version)(uint16_t number, const char* text);
};

// The platform's providers; every member set. Any thread.
const MatterProviders& matter_providers();

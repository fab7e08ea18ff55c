// The host's key-encryption key: 16 random bytes in a file of their own, beside (never inside)
// the key-value store. Made at first start with mode 0600; an existing file that its group or
// others may read or write, that is not a regular file of this user, or that has the wrong
// length, is refused rather than used. The host has no hardware secret: this keeps the data store
// free of usable secrets, and the chip replaces the provider with its key store.
#pragma once

#include "chip/crypto/key_encryption.h"

namespace chip::DeviceLayer::Posix {

class FileKeyEncryptionKeyProvider : public Crypto::AesCcmKeyEncryptionKeyProvider {
  public:
    // Loads the KEK from path, or creates the file from the kernel's generator if it does not
    // exist. A refused file: PERSISTED_STORAGE_FAILED (the reason is logged).
    CHIP_ERROR Init(const char* path);
};

}  // namespace chip::DeviceLayer::Posix

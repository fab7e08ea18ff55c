// The operational keys of the fabrics: one P-256 key pair per fabric index, generated, kept and
// used inside the keystore. Callers get a CSR and signatures, never the private key. At most one
// key pair is pending at a time (the one of the fabric being added or updated under a
// fail-safe); it signs for its fabric once activated and is persisted only on commit.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/crypto/crypto.h"
#include "chip/transport/message_header.h"

namespace chip::Crypto {

class OperationalKeystore {
  public:
    virtual ~OperationalKeystore() = default;

    virtual bool HasPendingOpKeypair() const = 0;
    // A committed key pair, or an activated pending one, exists for the fabric.
    virtual bool HasOpKeypairForFabric(FabricIndex fabricIndex) const = 0;
    // A fresh pending key pair for the fabric, replacing the pending one of the same fabric;
    // outCsr receives its PKCS#10 request. A pending key pair of another fabric exists:
    // INVALID_FABRIC_INDEX.
    virtual CHIP_ERROR NewOpKeypairForFabric(FabricIndex fabricIndex, MutableByteSpan& outCsr) = 0;
    // The pending key pair signs for the fabric from now on. Its public key must be nocPublicKey
    // (INVALID_ARGUMENT otherwise); no pending key pair of this fabric: INVALID_FABRIC_INDEX.
    virtual CHIP_ERROR ActivateOpKeypairForFabric(FabricIndex fabricIndex,
                                                  const P256PublicKey& nocPublicKey) = 0;
    // Persists the activated pending key pair in place of the fabric's previous one.
    virtual CHIP_ERROR CommitOpKeypairForFabric(FabricIndex fabricIndex) = 0;
    // Forgets the pending key pair; the committed ones sign again.
    virtual void RevertPendingKeypair() = 0;
    // Removes the fabric's committed and pending key pairs; none existed: INVALID_FABRIC_INDEX.
    virtual CHIP_ERROR RemoveOpKeypairForFabric(FabricIndex fabricIndex) = 0;
    // ECDSA P-256 with SHA-256 over message; outSignature receives raw r || s (64 bytes).
    virtual CHIP_ERROR SignWithOpKeypair(FabricIndex fabricIndex, ByteSpan message,
                                         MutableByteSpan& outSignature) const = 0;
};

}  // namespace chip::Crypto

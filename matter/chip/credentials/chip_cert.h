// Matter operational certificates: the compact TLV form, its X.509 DER form (both ways, byte
// exact, so that signatures over the DER form verify), and chain validation (RCAC, ICAC, NOC).
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/crypto/crypto.h"
#include "chip/transport/message_header.h"

namespace chip::Credentials {

inline constexpr size_t kMaxCHIPCertLength = 400;
inline constexpr size_t kMaxDERCertLength = 600;
inline constexpr size_t kKeyIdentifierLength = 20;
inline constexpr size_t kMaxCertSerialLength = 20;
inline constexpr uint8_t kMaxDNAttributes = 5;
inline constexpr uint8_t kMaxSubjectCATs = 3;

using FabricId = uint64_t;

enum class CertType : uint8_t { kNotSpecified, kRoot, kICA, kNode, kFirmwareSigning };

// Distinguished-name attribute tags of the TLV form; 0x80 added: PrintableString in X.509.
enum DNTag : uint8_t {
    kDN_CommonName = 1,
    kDN_DomainComponent = 16,
    kDN_MatterNodeId = 17,
    kDN_MatterFirmwareSigningId = 18,
    kDN_MatterICACId = 19,
    kDN_MatterRCACId = 20,
    kDN_MatterFabricId = 21,
    kDN_MatterCASEAuthTag = 22,
    kDN_PrintableFlag = 0x80,
};

enum KeyUsageFlags : uint16_t {
    kKeyUsage_DigitalSignature = 0x0001,
    kKeyUsage_NonRepudiation = 0x0002,
    kKeyUsage_KeyEncipherment = 0x0004,
    kKeyUsage_DataEncipherment = 0x0008,
    kKeyUsage_KeyAgreement = 0x0010,
    kKeyUsage_KeyCertSign = 0x0020,
    kKeyUsage_CRLSign = 0x0040,
    kKeyUsage_EncipherOnly = 0x0080,
    kKeyUsage_DecipherOnly = 0x0100,
};

// Extended key usage purposes, as bits (1 << TLV value).
enum KeyPurposeFlags : uint8_t {
    kKeyPurpose_ServerAuth = 1 << 1,
    kKeyPurpose_ClientAuth = 1 << 2,
    kKeyPurpose_CodeSigning = 1 << 3,
    kKeyPurpose_EmailProtection = 1 << 4,
    kKeyPurpose_TimeStamping = 1 << 5,
    kKeyPurpose_OCSPSigning = 1 << 6,
};

struct ChipDN {
    struct Attribute {
        uint8_t tag = 0;
        uint64_t number = 0;  // Matter identifiers
        ByteSpan text;        // everything else
    };
    Attribute attrs[kMaxDNAttributes];
    uint8_t count = 0;

    bool operator==(const ChipDN& other) const;
    // The certificate kind its identifiers say; INVALID_ARGUMENT when they contradict.
    CHIP_ERROR GetCertType(CertType& type) const;
    bool Find(uint8_t tag, uint64_t& value) const;
    // The CASE Authenticated Tags of a node's subject (0 for unused slots).
    CHIP_ERROR GetCATs(uint32_t (&cats)[kMaxSubjectCATs]) const;
};

struct ChipCertificateData {
    ByteSpan serial;
    ChipDN issuer;
    ChipDN subject;
    uint32_t notBefore = 0;  // seconds since 2000-01-01 UTC
    uint32_t notAfter = 0;   // 0: no expiry
    uint8_t publicKey[Crypto::kP256_PublicKey_Length] = {};
    bool hasBasicConstraints = false;
    bool isCA = false;
    bool hasPathLen = false;
    uint8_t pathLen = 0;
    bool hasKeyUsage = false;
    uint16_t keyUsage = 0;
    bool hasExtKeyUsage = false;
    uint8_t keyPurposes = 0;         // KeyPurposeFlags
    uint8_t keyPurposeList[6] = {};  // TLV values in certificate order (the DER form keeps it)
    uint8_t keyPurposeCount = 0;
    ByteSpan subjectKeyId;
    ByteSpan authorityKeyId;
    uint8_t signature[Crypto::kP256_ECDSA_Signature_Length_Raw] = {};
    uint8_t tbsHash[Crypto::kSHA256_Hash_Length] = {};  // SHA-256 of the DER TBSCertificate
    CertType type = CertType::kNotSpecified;
};

// Spans in `out` point into `tlv`, which must outlive it.
CHIP_ERROR DecodeChipCert(ByteSpan tlv, ChipCertificateData& out);
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan tlv, MutableByteSpan& der);
CHIP_ERROR ConvertX509CertToChipCert(ByteSpan der, MutableByteSpan& tlv);

// The certificate's signature under the issuer's public key.
CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, const uint8_t* issuerPublicKey);

// A self-signed root: CA, key-cert-sign, its own key identifier and a valid signature.
CHIP_ERROR ValidateChipRCAC(ByteSpan rcac);

struct OperationalIdentity {
    NodeId nodeId = 0;
    FabricId fabricId = 0;
    uint32_t cats[kMaxSubjectCATs] = {};
    uint8_t publicKey[Crypto::kP256_PublicKey_Length] = {};
};

// NOC, optional ICAC (empty span) and RCAC form a chain of matching identifiers, key ids,
// usages and signatures; gives the NOC's node and fabric ids and its public key.
CHIP_ERROR ValidateChipNOCChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac,
                                OperationalIdentity& identity);

CHIP_ERROR ExtractPublicKeyFromChipCert(ByteSpan tlv, uint8_t (&publicKey)[65]);
CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(ByteSpan noc, NodeId& nodeId, FabricId& fabricId);

// Seconds since the Matter epoch from calendar time (UTC) and back.
uint32_t CalendarToChipEpochTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                 uint8_t minute, uint8_t second);
void ChipEpochToCalendarTime(uint32_t t, uint16_t& year, uint8_t& month, uint8_t& day,
                             uint8_t& hour, uint8_t& minute, uint8_t& second);

}  // namespace chip::Credentials

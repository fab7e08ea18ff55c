// Issues Matter TLV certificates for tests: a root, optional intermediate and node
// certificates, signed through the stack's own DER form.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "chip/credentials/chip_cert.h"
#include "chip/tlv/tlv.h"

namespace chip::testing {

// Describes one certificate to issue. The defaults give a root with id 1 that names itself as
// issuer; for such a root, pass the same key pair as subject and issuer to IssueCert.
struct CertSpec {
    enum class Kind { kRoot, kICA, kNode } kind = Kind::kRoot;
    uint64_t subjectId = 1;  // RCAC, ICAC or node id
    uint64_t fabricId = 0;   // 0: none in the subject
    uint32_t cat = 0;        // 0: none
    // The three issuer fields must repeat the id, kind and fabric id in the issuing certificate's
    // subject, or the names in the chain will not match.
    uint64_t issuerId = 1;
    Credentials::CertType issuerKind = Credentials::CertType::kRoot;
    uint64_t issuerFabricId = 0;
};

// Builds the certificate twice: first with a zero signature to learn the hash to sign, then with
// the real signature. Failures are recorded with EXPECT, so the function still runs on and returns
// bytes after one.
inline std::vector<uint8_t> IssueCert(const CertSpec& spec, const Crypto::P256PublicKey& subjectKey,
                                      const Crypto::P256Keypair& issuerKey) {
    using namespace chip::TLV;
    using namespace chip::Credentials;
    // Key identifiers are the first 20 bytes of the SHA-256 of the 65-byte uncompressed public
    // key. Deriving both the same way makes a child's authority key id equal its issuer's subject
    // key id.
    uint8_t subjectDigest[32], issuerDigest[32];
    EXPECT_EQ(Crypto::Hash_SHA256(subjectKey.ConstBytes(), 65, subjectDigest), CHIP_NO_ERROR);
    EXPECT_EQ(Crypto::Hash_SHA256(issuerKey.Pubkey().ConstBytes(), 65, issuerDigest),
              CHIP_NO_ERROR);
    const bool ca = spec.kind != CertSpec::Kind::kNode;
    // The signature is the only input that changes between the two calls. Anything else that
    // varied here would make the signed hash differ from the one in the final certificate.
    auto build = [&](const uint8_t(&sig)[64]) {
        std::vector<uint8_t> buf(kMaxCHIPCertLength);
        TLVWriter w;
        w.Init(buf.data(), buf.size());
        TLVType outer, dn, ext, bc, eku;
        // The second serial byte keeps only the low 8 bits of the id, so ids 1 and 257 get the
        // same serial number.
        const uint8_t serial[] = {0x11, static_cast<uint8_t>(spec.subjectId)};
        w.StartContainer(AnonymousTag(), kTLVType_Structure, outer);
        w.Put(ContextTag(1), ByteSpan(serial));
        w.Put(ContextTag(2), uint8_t{1});
        w.StartContainer(ContextTag(3), kTLVType_List, dn);
        // Any issuer kind other than root is written with the intermediate's id tag.
        w.Put(ContextTag(spec.issuerKind == CertType::kRoot ? kDN_MatterRCACId : kDN_MatterICACId),
              spec.issuerId);
        if (spec.issuerFabricId != 0)
            w.Put(ContextTag(kDN_MatterFabricId), spec.issuerFabricId);
        w.EndContainer(dn);
        // Both times are 0: valid from the start of the epoch, 2000-01-01, and with no expiry.
        w.Put(ContextTag(4), uint32_t{0});
        w.Put(ContextTag(5), uint32_t{0});
        // dn can be used again because the issuer list is already closed. It holds the outer
        // container type that the matching EndContainer restores.
        w.StartContainer(ContextTag(6), kTLVType_List, dn);
        const uint8_t idTag = spec.kind == CertSpec::Kind::kRoot  ? kDN_MatterRCACId
                              : spec.kind == CertSpec::Kind::kICA ? kDN_MatterICACId
                                                                  : kDN_MatterNodeId;
        w.Put(ContextTag(idTag), spec.subjectId);
        if (spec.fabricId != 0)
            w.Put(ContextTag(kDN_MatterFabricId), spec.fabricId);
        if (spec.cat != 0)
            w.Put(ContextTag(kDN_MatterCASEAuthTag), spec.cat);
        w.EndContainer(dn);
        w.Put(ContextTag(7), uint8_t{1});
        w.Put(ContextTag(8), uint8_t{1});
        w.Put(ContextTag(9), subjectKey.Span());
        w.StartContainer(ContextTag(10), kTLVType_List, ext);
        w.StartContainer(ContextTag(1), kTLVType_Structure, bc);
        w.Put(ContextTag(1), ca);
        w.EndContainer(bc);
        // CA certificates may sign certificates and revocation lists; a node certificate may only
        // make digital signatures.
        w.Put(ContextTag(2), uint16_t(ca ? (kKeyUsage_KeyCertSign | kKeyUsage_CRLSign)
                                         : kKeyUsage_DigitalSignature));
        // Only node certificates get the extended key usage: 2 is client and 1 is server
        // authentication, as a node can take either role.
        if (!ca) {
            w.StartContainer(ContextTag(3), kTLVType_Array, eku);
            w.Put(AnonymousTag(), uint8_t{2});
            w.Put(AnonymousTag(), uint8_t{1});
            w.EndContainer(eku);
        }
        w.Put(ContextTag(4), ByteSpan(subjectDigest, 20));
        w.Put(ContextTag(5), ByteSpan(issuerDigest, 20));
        w.EndContainer(ext);
        w.Put(ContextTag(11), ByteSpan(sig));
        EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
        buf.resize(w.GetLengthWritten());
        return buf;
    };
    const uint8_t zeros[64] = {};
    ChipCertificateData data;
    const std::vector<uint8_t> draft = build(zeros);
    // Decoding the draft fills tbsHash. The signature is not part of the hashed data, so zeros do
    // for now.
    EXPECT_EQ(DecodeChipCert(ByteSpan(draft.data(), draft.size()), data), CHIP_NO_ERROR);
    uint8_t sig[64];
    EXPECT_EQ(issuerKey.ECDSA_sign_hash(data.tbsHash, 32, sig, sizeof(sig)), CHIP_NO_ERROR);
    return build(sig);
}

}  // namespace chip::testing

/*
 * Converts certificates between X.509 DER and the compact Matter TLV form, decodes them and
 * validates chains. Fixed DER certificates are turned into TLV by ToTlv, and ToDer takes them
 * back. Another test goes the opposite way: it writes a root in TLV, signs the hash that decoding
 * yields, and has mbedTLS check the resulting DER. The rest covers damaged input and the
 * conversion between calendar dates and seconds since 2000.
 */
#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <vector>

#include "chip/credentials/chip_cert.h"
#include "chip/platform/posix/random_posix.h"
#include "chip/tlv/tlv.h"
#include "test_certs.h"

using namespace chip;
using namespace chip::Credentials;
using namespace chip::TLV;

namespace {

using Bytes = std::vector<uint8_t>;

// The converter narrows the span to the bytes it wrote, and the vector is then cut to that size.
// Without the cut, comparisons would include the unused tail of the buffer.
Bytes ToTlv(const uint8_t* der, size_t len) {
    Bytes out(kMaxCHIPCertLength);
    MutableByteSpan span(out.data(), out.size());
    EXPECT_EQ(ConvertX509CertToChipCert(ByteSpan(der, len), span), CHIP_NO_ERROR);
    out.resize(span.size());
    return out;
}

// Works like ToTlv in the other direction, with the larger limit that DER needs. A failed
// conversion is recorded, but the caller still gets a vector.
Bytes ToDer(const Bytes& tlv) {
    Bytes out(kMaxDERCertLength);
    MutableByteSpan span(out.data(), out.size());
    EXPECT_EQ(ConvertChipCertToX509Cert(ByteSpan(tlv.data(), tlv.size()), span), CHIP_NO_ERROR);
    out.resize(span.size());
    return out;
}

// Returns a view, not a copy, so the vector must outlive the span and must not be resized while it
// is in use.
ByteSpan S(const Bytes& b) {
    return ByteSpan(b.data(), b.size());
}

TEST(ChipCert, ForeignDerRoundTripsThroughTlvByteForByte) {
    const Bytes rcac = ToTlv(kRcacDer, sizeof(kRcacDer));
    const Bytes noc = ToTlv(kNocDer, sizeof(kNocDer));
    EXPECT_LT(rcac.size(), sizeof(kRcacDer));  // the compact form is compact
    // The issuer's signature covers the DER bytes. If the rebuilt DER differed anywhere in the
    // signed part, the signature would no longer verify.
    EXPECT_EQ(ToDer(rcac), Bytes(kRcacDer, kRcacDer + sizeof(kRcacDer)));
    EXPECT_EQ(ToDer(noc), Bytes(kNocDer, kNocDer + sizeof(kNocDer)));
}

TEST(ChipCert, DecodesIdentifiersTimesAndExtensions) {
    const Bytes rcacTlv = ToTlv(kRcacDer, sizeof(kRcacDer));
    const Bytes nocTlv = ToTlv(kNocDer, sizeof(kNocDer));
    ChipCertificateData rcac, noc;
    ASSERT_EQ(DecodeChipCert(S(rcacTlv), rcac), CHIP_NO_ERROR);
    ASSERT_EQ(DecodeChipCert(S(nocTlv), noc), CHIP_NO_ERROR);
    EXPECT_EQ(rcac.type, CertType::kRoot);
    EXPECT_EQ(noc.type, CertType::kNode);
    uint64_t v = 0;
    ASSERT_TRUE(rcac.subject.Find(kDN_MatterRCACId, v));
    EXPECT_EQ(v, 0xCACACACA00000001u);
    // 656087023 seconds are 7593 days and 51823 seconds. Counted from 2000-01-01 the days lead to
    // 2020-10-15, and the rest is 14:23:43.
    EXPECT_EQ(rcac.notBefore, 656087023u);  // 2020-10-15 14:23:43
    EXPECT_EQ(rcac.notAfter, 1287239022u);  // 2040-10-15 14:23:42
    EXPECT_EQ(noc.notAfter, 0u);            // 9999-12-31 23:59:59: no expiry
    EXPECT_TRUE(rcac.isCA);
    EXPECT_EQ(rcac.keyUsage, kKeyUsage_KeyCertSign | kKeyUsage_CRLSign);
    EXPECT_FALSE(noc.isCA);
    EXPECT_EQ(noc.keyUsage, kKeyUsage_DigitalSignature);
    EXPECT_EQ(noc.keyPurposes, kKeyPurpose_ClientAuth | kKeyPurpose_ServerAuth);
    // This match links the node certificate to the root key that signed it.
    EXPECT_TRUE(noc.authorityKeyId.data_equal(rcac.subjectKeyId));

    OperationalIdentity id;
    // The empty second span means there is no intermediate: the root signed the node certificate
    // directly.
    ASSERT_EQ(ValidateChipNOCChain(S(nocTlv), ByteSpan(), S(rcacTlv), id), CHIP_NO_ERROR);
    EXPECT_EQ(id.nodeId, 0xDEDEDEDE00010001u);
    EXPECT_EQ(id.fabricId, 0xFAB000000000001Du);
    EXPECT_EQ(id.cats[0], 0xABCD0002u);
    // Slots without a tag read as 0, so 0 marks the end of the tags in use.
    EXPECT_EQ(id.cats[1], 0u);
}

TEST(ChipCert, ChainValidationRejectsTamperingAndWrongRoles) {
    const Bytes rcac = ToTlv(kRcacDer, sizeof(kRcacDer));
    const Bytes noc = ToTlv(kNocDer, sizeof(kNocDer));
    OperationalIdentity id;
    // Any changed byte of the signed part breaks the chain (the signature, the names or the
    // key ids); some changes already break the encoding.
    for (size_t i = 0; i + 70 < noc.size(); i += 7) {
        // Every round starts from a fresh copy, so just one bit is wrong at a time. The signature
        // element (3 bytes of header, 64 of data) and the closing byte take the last 68 bytes;
        // stopping 70 before the end keeps the changes inside the signed part.
        Bytes bad = noc;
        bad[i] ^= 0x01;
        EXPECT_NE(ValidateChipNOCChain(S(bad), ByteSpan(), S(rcac), id), CHIP_NO_ERROR) << i;
    }
    // A node certificate is no root, and a root no node certificate.
    EXPECT_NE(ValidateChipNOCChain(S(rcac), ByteSpan(), S(rcac), id), CHIP_NO_ERROR);
    // The node certificate is offered as its own root. It must fail on its role, whatever names
    // and keys it holds.
    EXPECT_NE(ValidateChipNOCChain(S(noc), ByteSpan(), S(noc), id), CHIP_NO_ERROR);
    EXPECT_NE(ValidateChipRCAC(S(noc)), CHIP_NO_ERROR);
    EXPECT_EQ(ValidateChipRCAC(S(rcac)), CHIP_NO_ERROR);
}

// Builds a root in the TLV form, signs it through our DER form, and lets mbedTLS (an
// independent X.509 implementation) parse and verify the result.
TEST(ChipCert, OwnRootIsAValidX509CertificateForMbedTls) {
    // Key generation needs random bytes, so the source must be set before Initialize. This suite
    // has no fixture to do it.
    Crypto::SetRandomSource(DeviceLayer::Posix::RandomFill);
    Crypto::P256Keypair key;
    ASSERT_EQ(key.Initialize(), CHIP_NO_ERROR);
    uint8_t digest[32];
    ASSERT_EQ(Crypto::Hash_SHA256(key.Pubkey().ConstBytes(), 65, digest), CHIP_NO_ERROR);
    // A view into digest, which must stay alive as long as build is called.
    const ByteSpan keyId(digest, 20);

    // Takes the signature as its only changing input, so the draft and the final certificate have
    // the same signed content.
    auto build = [&](const uint8_t(&sig)[64]) {
        Bytes buf(kMaxCHIPCertLength);
        TLVWriter w;
        w.Init(buf.data(), buf.size());
        TLVType outer, dn, ext, bc;
        const uint8_t serial[] = {0x01, 0x02};
        EXPECT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
        w.Put(ContextTag(1), ByteSpan(serial));
        w.Put(ContextTag(2), uint8_t{1});
        // Writes the issuer (3) and the subject (6) with the same names, as a self-signed root
        // needs. The validity times (4 and 5) go in between to keep the tags in rising order.
        for (uint8_t tag : {3, 6}) {
            if (tag == 6) {
                w.Put(ContextTag(4), CalendarToChipEpochTime(2023, 1, 1, 0, 0, 0));
                w.Put(ContextTag(5), CalendarToChipEpochTime(2060, 1, 1, 0, 0, 0));
            }
            w.StartContainer(ContextTag(tag), kTLVType_List, dn);
            w.PutString(ContextTag(kDN_CommonName), "Test Root");
            w.Put(ContextTag(kDN_MatterRCACId), uint64_t{0x0123456789ABCDEF});
            w.EndContainer(dn);
        }
        w.Put(ContextTag(7), uint8_t{1});
        w.Put(ContextTag(8), uint8_t{1});
        w.Put(ContextTag(9), key.Pubkey().Span());
        w.StartContainer(ContextTag(10), kTLVType_List, ext);
        w.StartContainer(ContextTag(1), kTLVType_Structure, bc);
        w.Put(ContextTag(1), true);
        // A path length limit of 1 allows one intermediate below this root; mbedTLS reports it as
        // 2 further down.
        w.Put(ContextTag(2), uint8_t{1});
        w.EndContainer(bc);
        w.Put(ContextTag(2), uint16_t{kKeyUsage_KeyCertSign | kKeyUsage_CRLSign});
        w.Put(ContextTag(4), keyId);
        // The root signs itself, so its authority key id is its own subject key id.
        w.Put(ContextTag(5), keyId);
        w.EndContainer(ext);
        w.Put(ContextTag(11), ByteSpan(sig));
        EXPECT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
        buf.resize(w.GetLengthWritten());
        return buf;
    };
    const uint8_t zeros[64] = {};
    ChipCertificateData unsignedCert;
    const Bytes draft = build(zeros);
    // Decoding computes the hash of the DER form to be signed. It does not check the signature, so
    // the zero-filled one is accepted here.
    ASSERT_EQ(DecodeChipCert(S(draft), unsignedCert), CHIP_NO_ERROR);
    uint8_t sig[64];
    ASSERT_EQ(key.ECDSA_sign_hash(unsignedCert.tbsHash, 32, sig, sizeof(sig)), CHIP_NO_ERROR);
    const Bytes tlv = build(sig);
    ASSERT_EQ(ValidateChipRCAC(S(tlv)), CHIP_NO_ERROR);

    const Bytes der = ToDer(tlv);
    // Nothing may be lost on the way through DER: the TLV that comes back equals the one that went
    // in, signature included.
    EXPECT_EQ(ToTlv(der.data(), der.size()), tlv);
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()), 0);
    EXPECT_EQ(crt.version, 3);
    EXPECT_EQ(crt.ca_istrue, 1);
    EXPECT_EQ(crt.max_pathlen, 2);  // mbedTLS stores path length + 1
    EXPECT_EQ(crt.valid_from.year, 2023);
    EXPECT_EQ(crt.valid_to.year, 2060);  // past 2049: GeneralizedTime
    uint32_t flags = 0;
    // The certificate serves as its own trust anchor, so mbedTLS checks our signature with the key
    // inside it. On failure, flags shows in hex which checks did not pass.
    EXPECT_EQ(mbedtls_x509_crt_verify(&crt, &crt, nullptr, nullptr, &flags, nullptr, nullptr), 0)
        << std::hex << flags;
    mbedtls_x509_crt_free(&crt);
}

TEST(ChipCert, RejectsMalformedDer) {
    struct Case {
        const char* name;
        Bytes der;
    };
    Bytes trailing(kRcacDer, kRcacDer + sizeof(kRcacDer));
    trailing.push_back(0);
    Bytes truncated(kRcacDer, kRcacDer + sizeof(kRcacDer) - 1);
    Bytes badVersion(kRcacDer, kRcacDer + sizeof(kRcacDer));
    // Two 4-byte SEQUENCE headers and the bytes A0 03 02 01 come first, so offset 12 holds the
    // version number. It counts from zero: 2 is v3 and 1 is v2.
    badVersion[12] = 0x01;  // v2
    Bytes longLength(kRcacDer, kRcacDer + sizeof(kRcacDer));
    // No byte is inserted, so the tag of the inner SEQUENCE is read as the third length byte, and
    // the claimed length runs far past the end of the data.
    longLength[1] = 0x83;  // three length bytes
    const Case cases[] = {{"trailing byte", trailing},
                          {"truncated", truncated},
                          {"version 2", badVersion},
                          {"non-minimal length", longLength},
                          {"empty", {}}};
    for (const auto& c : cases) {
        uint8_t out[kMaxCHIPCertLength];
        // Made anew for each case, since a conversion can change the span's size.
        MutableByteSpan span(out);
        EXPECT_NE(ConvertX509CertToChipCert(S(c.der), span), CHIP_NO_ERROR) << c.name;
    }
    uint8_t small[100];
    MutableByteSpan span(small);
    // The certificate is valid here, so the error must name the lack of room, not bad input.
    EXPECT_EQ(ConvertX509CertToChipCert(ByteSpan(kRcacDer), span), CHIP_ERROR_BUFFER_TOO_SMALL);
}

// The last case is the end of February 2100, which is not a leap year. From 2000 to 2099 there are
// 36525 days, and 59 more reach 1 March; 36584 * 86400 - 1 = 3160857599.
TEST(ChipEpoch, ConvertsBothWaysAcrossLeapYears) {
    struct Case {
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        uint32_t t;
    } cases[] = {{2000, 1, 1, 0, 0, 0, 0},
                 {2020, 10, 15, 14, 23, 43, 656087023},
                 {2100, 2, 28, 23, 59, 59, 3160857599}};
    for (const auto& c : cases) {
        EXPECT_EQ(CalendarToChipEpochTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.t);
        uint16_t y;
        uint8_t mo, d, h, mi, s;
        ChipEpochToCalendarTime(c.t, y, mo, d, h, mi, s);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(mo, c.mo);
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(mi, c.mi);
        EXPECT_EQ(s, c.s);
    }
}

}  // namespace

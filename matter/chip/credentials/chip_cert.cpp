/*
 * Converts Matter certificates between their compact TLV form and X.509 DER, and checks a node
 * certificate chain up to its root. DecodeFields turns TLV into ChipCertificateData plus an
 * Extensions record of element order, and WriteCertificate rebuilds the DER from both. The
 * signature covers the DER form, so DecodeChipCert must regenerate those bytes exactly before it
 * can hash them. The reverse conversion therefore accepts just the encodings that the writer can
 * reproduce. The Validate functions work on fully decoded certificates, while the Extract
 * functions stop after DecodeFields and check no signature.
 */
#include "chip/credentials/chip_cert.h"

#include <cstdio>
#include <cstring>

#include "chip/credentials/asn1.h"
#include "chip/tlv/tlv.h"

namespace chip::Credentials {

using namespace chip::TLV;
using ASN1::DerReader;
using ASN1::DerWriter;

namespace {

// ---- object identifiers (DER contents) ------------------------------------------------------

constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The five extension identifiers below are compared whole by ParseExtensions. An extension whose
// identifier matches none of them is carried through as raw bytes under TLV tag 6.
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};
constexpr uint8_t kOidDomainComponent[] = {0x09, 0x92, 0x26, 0x89, 0x93,
                                           0xF2, 0x2C, 0x64, 0x01, 0x19};
// 1.3.6.1.4.1.37244.1.n: the Matter identifiers in a distinguished name.
constexpr uint8_t kOidMatterPrefix[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01};
// 1.3.6.1.5.5.7.3.n: key purposes.
constexpr uint8_t kOidKeyPurposePrefix[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03};
// Slot 0 is a filler, since TLV purposes start at 1. The values jump after 4: purpose 5 is written
// as last byte 8 and purpose 6 as 9. ParseExtensions searches the same table in reverse, so the
// entries must stay distinct.
constexpr uint8_t kKeyPurposeOidLast[7] = {0, 1, 2, 3, 4, 8, 9};  // index: TLV value

// X.520 attribute types (2.5.4.n) of the TLV tags 1..15.
constexpr uint8_t kDNAttrTypeByTag[16] = {0, 3, 4, 5, 6, 7, 8, 10, 11, 12, 41, 42, 43, 44, 46, 65};

// Digit counts of the hexadecimal text that stands for an identifier in DER: 16 digits hold 64
// bits and 8 digits hold 32 bits. WriteHexId pads to these widths and ParseHexId demands them
// exactly.
constexpr size_t kMatterIdHexLen = 16;
constexpr size_t kCatHexLen = 8;

// The length is compared first, so memcmp never reads past the end of a shorter span.
bool SpanEq(ByteSpan a, const uint8_t* b, size_t len) {
    return a.size() == len && memcmp(a.data(), b, len) == 0;
}
// Takes the length from the array type, so an identifier constant can be passed without a separate
// sizeof.
template <size_t N>
bool SpanEq(ByteSpan a, const uint8_t (&b)[N]) {
    return SpanEq(a, b, N);
}

// Tests the tag as stored, with the printable flag still on it. ReadDN, WriteDN and ParseDN rely
// on the Matter identifier tags forming one unbroken range.
bool IsMatterIdTag(uint8_t tag) {
    return tag >= kDN_MatterNodeId && tag <= kDN_MatterCASEAuthTag;
}

// ---- calendar -------------------------------------------------------------------------------

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts days from 1970-01-01 in the Gregorian calendar. The year is treated as starting in
    // March, so January and February belong to the year before and a leap day falls at the very
    // end. For 2000-01-01, y becomes 1999.
    y -= m <= 2;
    // Splits time into 400-year eras of 146097 days each. The adjustment for negative years makes
    // the division round down instead of toward zero, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, where March counts as month 0 and January as 10. The expression
    // (153 * m + 2) / 5 yields the days before a month. For January 1 that is (1530 + 2) / 5 =
    // 306, plus 1 - 1. Adding -3 to the unsigned month wraps round to the intended m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant 719468 shifts day 0 from 0000-03-01 to 1970-01-01. For 2000-01-01, era is 4 and
    // doe is 146037, so the result is 584388 + 146037 - 719468 = 10957, the value of kDaysTo2000.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
constexpr int64_t kDaysTo2000 = 10957;  // 1970-01-01 .. 2000-01-01

// ---- TLV side -------------------------------------------------------------------------------

struct Extensions {
    // Order of appearance, as TLV tags (1..6); the DER form keeps it.
    uint8_t order[8] = {};
    // ReadExtensions accepts tags 1..5 once and tag 6 twice, so at most seven of the eight slots
    // in order are filled.
    uint8_t count = 0;
    ByteSpan future[2];
    uint8_t futureCount = 0;
};

// Reads a distinguished name from the list element the reader stands on, keeping the attribute
// order, because WriteDN must reproduce that order for the signature to verify. An empty list is
// accepted and gives count 0. After an error dn may hold a partly filled last attribute.
CHIP_ERROR ReadDN(TLVReader& r, ChipDN& dn) {
    VerifyOrReturnError(r.GetType() == kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    dn.count = 0;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        VerifyOrReturnError(dn.count < kMaxDNAttributes, CHIP_ERROR_BUFFER_TOO_SMALL);
        ChipDN::Attribute& a = dn.attrs[dn.count++];
        a.tag = static_cast<uint8_t>(r.GetTag().Number());
        // The flag that selects the printable string type shares the byte with the tag number. It
        // is masked off for the range check but kept in a.tag, since WriteDN picks the DER string
        // type from it.
        const uint8_t base = a.tag & ~kDN_PrintableFlag;
        VerifyOrReturnError(base >= 1 && base <= kDN_MatterCASEAuthTag, CHIP_ERROR_INVALID_TLV_TAG);
        if (IsMatterIdTag(a.tag)) {
            ReturnErrorOnFailure(r.Get(a.number));
            if (a.tag == kDN_MatterCASEAuthTag) {
                // A CASE auth tag is written as 8 hex digits, so a value over 32 bits would lose
                // digits in WriteHexId.
                VerifyOrReturnError(a.number <= UINT32_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
            }
        } else {
            // Reached with a Matter identifier base only when the printable flag is set on it.
            // Matter identifiers are integers here, so that combination is refused.
            VerifyOrReturnError(!IsMatterIdTag(base), CHIP_ERROR_INVALID_TLV_TAG);
            CharSpan text;
            ReturnErrorOnFailure(r.Get(text));
            // Points at the same bytes as text without copying them, so the attribute is usable
            // only while those bytes exist. The number member is left untouched for text
            // attributes.
            a.text = ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        }
    }
    // The loop stops on any error. Running out of elements is the normal end, and anything else is
    // passed on to the caller.
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(outer);
}

// Fills the extension fields of cert and records in ext the order in which the extensions
// appeared. The order has to be kept because WriteTbs emits the extensions in the same sequence
// and the signature depends on it. Unlike the top-level fields, the extensions may come in any
// order.
CHIP_ERROR ReadExtensions(TLVReader& r, ChipCertificateData& cert, Extensions& ext) {
    VerifyOrReturnError(r.GetType() == kTLVType_List, CHIP_ERROR_WRONG_TLV_TYPE);
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    uint8_t seen = 0;
    CHIP_ERROR err;
    while ((err = r.Next()) == CHIP_NO_ERROR) {
        VerifyOrReturnError(r.GetTag().IsContext(), CHIP_ERROR_INVALID_TLV_TAG);
        const uint8_t tag = static_cast<uint8_t>(r.GetTag().Number());
        VerifyOrReturnError(tag >= 1 && tag <= 6, CHIP_ERROR_INVALID_TLV_TAG);
        // Each extension once; future extensions up to two.
        if (tag != 6) {
            // Bit number tag of seen marks tags 1..5, so tag 5 uses mask 0x20. Without this check
            // a repeated extension would overwrite the fields of the first one, and WriteTbs would
            // then emit the later values twice.
            VerifyOrReturnError((seen & (1u << tag)) == 0, CHIP_ERROR_INVALID_TLV_TAG);
            seen = static_cast<uint8_t>(seen | (1u << tag));
        }
        VerifyOrReturnError(ext.count < sizeof(ext.order), CHIP_ERROR_BUFFER_TOO_SMALL);
        ext.order[ext.count++] = tag;
        switch (tag) {
            case 1: {
                VerifyOrReturnError(r.GetType() == kTLVType_Structure, CHIP_ERROR_WRONG_TLV_TYPE);
                TLVType inner;
                ReturnErrorOnFailure(r.EnterContainer(inner));
                ReturnErrorOnFailure(r.Next(ContextTag(1)));
                ReturnErrorOnFailure(r.Get(cert.isCA));
                // The path length is optional. End of container here means it was absent, which
                // leaves hasPathLen false. If an element does follow, it must be tag 2 and the
                // last one.
                err = r.Next();
                if (err.IsSuccess()) {
                    VerifyOrReturnError(r.GetTag() == ContextTag(2),
                                        CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
                    ReturnErrorOnFailure(r.Get(cert.pathLen));
                    cert.hasPathLen = true;
                    ReturnErrorOnFailure(r.VerifyEndOfContainer());
                } else if (err != CHIP_ERROR_END_OF_TLV) {
                    return err;
                }
                ReturnErrorOnFailure(r.ExitContainer(inner));
                cert.hasBasicConstraints = true;
                break;
            }
            case 2:
                ReturnErrorOnFailure(r.Get(cert.keyUsage));
                // Nine usage bits exist, 0 to 8, hence the limit 0x1FF. A zero mask is refused;
                // the bit string code in WriteTbs relies on at least one bit being set.
                VerifyOrReturnError(cert.keyUsage != 0 && cert.keyUsage <= 0x1FF,
                                    CHIP_ERROR_INVALID_INTEGER_VALUE);
                cert.hasKeyUsage = true;
                break;
            case 3: {
                VerifyOrReturnError(r.GetType() == kTLVType_Array, CHIP_ERROR_WRONG_TLV_TYPE);
                TLVType inner;
                ReturnErrorOnFailure(r.EnterContainer(inner));
                while ((err = r.Next()) == CHIP_NO_ERROR) {
                    uint8_t purpose;
                    ReturnErrorOnFailure(r.Get(purpose));
                    // Purposes 1..6 use bits 1..6 of keyPurposes. Refusing a purpose already
                    // marked also limits keyPurposeList to six entries. The mask serves lookups,
                    // while the list keeps the order that the DER form needs.
                    VerifyOrReturnError(
                        purpose >= 1 && purpose <= 6 && !(cert.keyPurposes & (1u << purpose)),
                        CHIP_ERROR_INVALID_INTEGER_VALUE);
                    cert.keyPurposes = static_cast<uint8_t>(cert.keyPurposes | (1u << purpose));
                    cert.keyPurposeList[cert.keyPurposeCount++] = purpose;
                }
                VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
                ReturnErrorOnFailure(r.ExitContainer(inner));
                cert.hasExtKeyUsage = true;
                break;
            }
            case 4:
            case 5: {
                ByteSpan id;
                ReturnErrorOnFailure(r.Get(id));
                // Fixing the length here means a key identifier that is present is never empty, so
                // CheckCA can use an empty span to detect a missing one.
                VerifyOrReturnError(id.size() == kKeyIdentifierLength, CHIP_ERROR_INVALID_ARGUMENT);
                (tag == 4 ? cert.subjectKeyId : cert.authorityKeyId) = id;
                break;
            }
            default: {
                // Tag 6 holds a complete extension in DER form. The pieces are stored in order of
                // appearance, and WriteTbs takes them out in the same order.
                VerifyOrReturnError(ext.futureCount < 2, CHIP_ERROR_BUFFER_TOO_SMALL);
                ReturnErrorOnFailure(r.Get(ext.future[ext.futureCount++]));
                break;
            }
        }
    }
    VerifyOrReturnError(err == CHIP_ERROR_END_OF_TLV, err);
    return r.ExitContainer(outer);
}

// Reads the TLV form (strict element order) into cert and ext.
CHIP_ERROR DecodeFields(ByteSpan tlv, ChipCertificateData& cert, Extensions& ext) {
    // Clears everything left from an earlier use, including the has flags and the purpose mask,
    // which ReadExtensions only ever sets or adds to. On failure cert may be partly filled. The
    // type and tbsHash members are not computed here but in DecodeChipCert.
    cert = ChipCertificateData();
    TLVReader r;
    r.Init(tlv);
    TLVType outer;
    ReturnErrorOnFailure(r.Next(kTLVType_Structure, AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(outer));

    ReturnErrorOnFailure(r.Next(kTLVType_ByteString, ContextTag(1)));
    ReturnErrorOnFailure(r.Get(cert.serial));
    VerifyOrReturnError(!cert.serial.empty() && cert.serial.size() <= kMaxCertSerialLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // This variable is used for the signature algorithm, the key algorithm and the curve in turn.
    // Value 1 is the one accepted in each place, matching the fixed identifiers that WriteTbs
    // emits.
    uint8_t algo;
    ReturnErrorOnFailure(r.Next(ContextTag(2)));
    ReturnErrorOnFailure(r.Get(algo));
    VerifyOrReturnError(algo == 1, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(r.Next(ContextTag(3)));
    ReturnErrorOnFailure(ReadDN(r, cert.issuer));
    ReturnErrorOnFailure(r.Next(ContextTag(4)));
    ReturnErrorOnFailure(r.Get(cert.notBefore));
    ReturnErrorOnFailure(r.Next(ContextTag(5)));
    ReturnErrorOnFailure(r.Get(cert.notAfter));
    ReturnErrorOnFailure(r.Next(ContextTag(6)));
    ReturnErrorOnFailure(ReadDN(r, cert.subject));
    ReturnErrorOnFailure(r.Next(ContextTag(7)));
    ReturnErrorOnFailure(r.Get(algo));
    VerifyOrReturnError(algo == 1, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(r.Next(ContextTag(8)));
    ReturnErrorOnFailure(r.Get(algo));
    VerifyOrReturnError(algo == 1, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(r.Next(kTLVType_ByteString, ContextTag(9)));
    // The length is compared before copying, so the array is filled completely and no shorter key
    // leaves trailing bytes unset. The signature below is handled the same way.
    VerifyOrReturnError(r.GetLength() == sizeof(cert.publicKey), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(r.GetBytes(cert.publicKey, sizeof(cert.publicKey)));
    ReturnErrorOnFailure(r.Next(ContextTag(10)));
    ReturnErrorOnFailure(ReadExtensions(r, cert, ext));
    ReturnErrorOnFailure(r.Next(kTLVType_ByteString, ContextTag(11)));
    VerifyOrReturnError(r.GetLength() == sizeof(cert.signature), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(r.GetBytes(cert.signature, sizeof(cert.signature)));
    ReturnErrorOnFailure(r.VerifyEndOfContainer());
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // Nothing may follow the certificate.
    VerifyOrReturnError(r.Next() == CHIP_ERROR_END_OF_TLV, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// ---- DER side -------------------------------------------------------------------------------

void WriteOid(DerWriter& w, const uint8_t* oid, size_t len) {
    w.PutElement(ASN1::kTagOid, oid, len);
}

// Writes an identifier as upper-case hex text padded with zeros, so 0x1A2B with 8 digits gives
// 00001A2B. The value must fit in the requested digits, because exactly that many characters are
// emitted from the front of the text. ReadDN ensures this for the 8-digit case.
void WriteHexId(DerWriter& w, uint64_t value, size_t digits) {
    char hex[kMatterIdHexLen + 1];
    snprintf(hex, sizeof(hex), "%0*llX", static_cast<int>(digits),
             static_cast<unsigned long long>(value));
    w.PutElement(ASN1::kTagUtf8String, reinterpret_cast<const uint8_t*>(hex), digits);
}

// Emits a name as a SEQUENCE of SETs, each holding one attribute, which is the shape ParseDN
// insists on. The tag selects the identifier and the string type together. A name without
// attributes becomes an empty SEQUENCE.
void WriteDN(DerWriter& w, const ChipDN& dn) {
    w.StartConstructed(ASN1::kTagSequence);
    for (uint8_t i = 0; i < dn.count; ++i) {
        const ChipDN::Attribute& a = dn.attrs[i];
        const uint8_t base = a.tag & ~kDN_PrintableFlag;
        w.StartConstructed(ASN1::kTagSet);
        w.StartConstructed(ASN1::kTagSequence);
        if (IsMatterIdTag(a.tag)) {
            uint8_t oid[sizeof(kOidMatterPrefix) + 1];
            memcpy(oid, kOidMatterPrefix, sizeof(kOidMatterPrefix));
            // Matter tags are consecutive, so the distance from the first one plus 1 is the last
            // identifier byte: the node id tag gives 1. ParseDN applies the inverse.
            oid[sizeof(kOidMatterPrefix)] = static_cast<uint8_t>(a.tag - kDN_MatterNodeId + 1);
            WriteOid(w, oid, sizeof(oid));
            WriteHexId(w, a.number, a.tag == kDN_MatterCASEAuthTag ? kCatHexLen : kMatterIdHexLen);
        } else if (base == kDN_DomainComponent) {
            WriteOid(w, kOidDomainComponent, sizeof(kOidDomainComponent));
            w.PutElement(ASN1::kTagIA5String, a.text);
        } else {
            // The table lookup needs base to be at most 15. Matter tags and the domain component
            // have been handled above, and ReadDN has limited the rest.
            const uint8_t oid[3] = {0x55, 0x04, kDNAttrTypeByTag[base]};
            WriteOid(w, oid, sizeof(oid));
            w.PutElement(
                (a.tag & kDN_PrintableFlag) ? ASN1::kTagPrintableString : ASN1::kTagUtf8String,
                a.text);
        }
        w.EndConstructed();
        w.EndConstructed();
    }
    w.EndConstructed();
}

// Writes seconds since 2000-01-01 in the time form that X.509 requires for the year. Zero is
// special for the end of validity, where it means no expiry and becomes the year 9999 value. As a
// start time zero is an ordinary moment and is written as 000101000000Z.
void WriteTime(DerWriter& w, uint32_t t, bool isNotAfter) {
    char text[32];
    if (isNotAfter && t == 0) {
        w.PutElement(ASN1::kTagGeneralizedTime, reinterpret_cast<const uint8_t*>("99991231235959Z"),
                     15);
        return;
    }
    uint16_t y;
    uint8_t mo, d, h, mi, s;
    ChipEpochToCalendarTime(t, y, mo, d, h, mi, s);
    // UTCTime carries two year digits that readers take as 1950..2049, so later years need the
    // four-digit form. For example, 2049 is written as 49 and 2050 as 2050. The lengths 13 and 15
    // leave out the terminating zero of the text.
    if (y < 2050) {
        snprintf(text, sizeof(text), "%02u%02u%02u%02u%02u%02uZ", y % 100u, mo, d, h, mi, s);
        w.PutElement(ASN1::kTagUtcTime, reinterpret_cast<const uint8_t*>(text), 13);
    } else {
        snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%02uZ", y, mo, d, h, mi, s);
        w.PutElement(ASN1::kTagGeneralizedTime, reinterpret_cast<const uint8_t*>(text), 15);
    }
}

// Opens an extension and leaves both the SEQUENCE and its OCTET STRING open, so the caller writes
// the value directly inside. EndExtension must follow to close the two. A false critical flag is
// omitted, as DER does with default values.
void WriteExtension(DerWriter& w, const uint8_t* oid, size_t oidLen, bool critical) {
    w.StartConstructed(ASN1::kTagSequence);
    WriteOid(w, oid, oidLen);
    if (critical)
        w.PutBoolean(true);
    w.StartConstructed(ASN1::kTagOctetString);
}

void EndExtension(DerWriter& w) {
    w.EndConstructed();
    w.EndConstructed();
}

// Writes the signed part of the certificate in the fixed X.509 field order. Its bytes must equal
// those the issuer signed, so changing a tag, an order or a default here breaks verification of
// existing certificates. At the deepest point seven constructed elements are open, counting the
// outer one from WriteCertificate, against DerWriter::kMaxDepth of 10.
void WriteTbs(DerWriter& w, const ChipCertificateData& c, const Extensions& ext) {
    w.StartConstructed(ASN1::kTagSequence);
    w.StartConstructed(ASN1::kTagContext0);
    w.PutSmallInteger(2);  // v3
    w.EndConstructed();
    // The serial goes out byte for byte as it was read. PutUnsignedInteger would drop leading
    // zeros or add one, and so could change the signed bytes.
    w.PutElement(ASN1::kTagInteger, c.serial);
    w.StartConstructed(ASN1::kTagSequence);
    WriteOid(w, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256));
    w.EndConstructed();
    WriteDN(w, c.issuer);
    w.StartConstructed(ASN1::kTagSequence);
    WriteTime(w, c.notBefore, false);
    WriteTime(w, c.notAfter, true);
    w.EndConstructed();
    WriteDN(w, c.subject);
    w.StartConstructed(ASN1::kTagSequence);
    w.StartConstructed(ASN1::kTagSequence);
    WriteOid(w, kOidEcPublicKey, sizeof(kOidEcPublicKey));
    WriteOid(w, kOidPrime256v1, sizeof(kOidPrime256v1));
    w.EndConstructed();
    // A bit string starts with a count of unused bits, so the 65 key bytes become 66 content
    // bytes. ConvertX509CertToChipCert checks for that size.
    w.PutBitStringBytes(ByteSpan(c.publicKey));
    w.EndConstructed();

    w.StartConstructed(ASN1::kTagContext3);
    w.StartConstructed(ASN1::kTagSequence);
    // Counts tag 6 entries separately from i, since ext.future holds just those while ext.order
    // mixes all kinds.
    uint8_t futureIndex = 0;
    for (uint8_t i = 0; i < ext.count; ++i) {
        switch (ext.order[i]) {
            case 1:
                WriteExtension(w, kOidBasicConstraints, sizeof(kOidBasicConstraints), true);
                w.StartConstructed(ASN1::kTagSequence);
                if (c.isCA)
                    w.PutBoolean(true);  // DEFAULT FALSE is left out
                if (c.hasPathLen)
                    w.PutSmallInteger(c.pathLen);
                w.EndConstructed();
                EndExtension(w);
                break;
            case 2: {
                WriteExtension(w, kOidKeyUsage, sizeof(kOidKeyUsage), true);
                // Named bits: bit 0 is the first bit; trailing zero bits are not encoded.
                int highest = 15;
                // Finds the highest usage bit set. ReadExtensions refuses an empty mask, so the
                // search ends on a bit that is really set.
                while (highest > 0 && !((c.keyUsage >> highest) & 1))
                    --highest;
                const size_t nbytes = static_cast<size_t>(highest) / 8 + 1;
                // The first byte is the number of unused low bits in the last byte. With usage
                // 0x60, bits 5 and 6 are set, so highest is 6, nbytes is 1 and the content is 01
                // 06. With 0x1FF, highest is 8 and the content is 07 FF 80.
                uint8_t bits[3] = {static_cast<uint8_t>(7 - highest % 8), 0, 0};
                for (int b = 0; b <= highest; ++b) {
                    if ((c.keyUsage >> b) & 1)
                        bits[1 + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
                }
                w.PutElement(ASN1::kTagBitString, bits, 1 + nbytes);
                EndExtension(w);
                break;
            }
            case 3:
                WriteExtension(w, kOidExtKeyUsage, sizeof(kOidExtKeyUsage), true);
                w.StartConstructed(ASN1::kTagSequence);
                // Follows the list and not the mask, because the mask has lost the order in which
                // the purposes were given.
                for (uint8_t k = 0; k < c.keyPurposeCount; ++k) {
                    const uint8_t p = c.keyPurposeList[k];
                    uint8_t oid[sizeof(kOidKeyPurposePrefix) + 1];
                    memcpy(oid, kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix));
                    oid[sizeof(kOidKeyPurposePrefix)] = kKeyPurposeOidLast[p];
                    WriteOid(w, oid, sizeof(oid));
                }
                w.EndConstructed();
                EndExtension(w);
                break;
            case 4:
                WriteExtension(w, kOidSubjectKeyId, sizeof(kOidSubjectKeyId), false);
                // The identifier is an OCTET STRING of its own inside the OCTET STRING that
                // WriteExtension opened, so two headers precede the bytes. ParseExtensions unwraps
                // both.
                w.PutElement(ASN1::kTagOctetString, c.subjectKeyId);
                EndExtension(w);
                break;
            case 5:
                WriteExtension(w, kOidAuthorityKeyId, sizeof(kOidAuthorityKeyId), false);
                w.StartConstructed(ASN1::kTagSequence);
                w.PutElement(0x80, c.authorityKeyId);  // [0] keyIdentifier
                w.EndConstructed();
                EndExtension(w);
                break;
            default:
                // The stored bytes already include the SEQUENCE header, identifier and critical
                // flag, so they bypass WriteExtension.
                w.PutRaw(ext.future[futureIndex].data(), ext.future[futureIndex].size());
                ++futureIndex;
                break;
        }
    }
    w.EndConstructed();
    w.EndConstructed();
    w.EndConstructed();
}

// Builds the whole DER certificate in the buffer behind der and shrinks der to the length used. If
// tbs is given, it is set to the signed part, header included. That span points into the der
// buffer and is valid no longer than the buffer.
CHIP_ERROR WriteCertificate(const ChipCertificateData& c, const Extensions& ext,
                            MutableByteSpan& der, ByteSpan* tbs) {
    DerWriter w(der.data(), der.size());
    w.StartConstructed(ASN1::kTagSequence);
    WriteTbs(w, c, ext);
    w.StartConstructed(ASN1::kTagSequence);
    WriteOid(w, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256));
    w.EndConstructed();
    // A DER signature for P-256 takes at most 72 bytes: two integers of up to 33 bytes with 2
    // header bytes each, plus 2 for the SEQUENCE. The array leaves a little room beyond that.
    uint8_t sig[80];
    MutableByteSpan sigSpan(sig);
    ReturnErrorOnFailure(Crypto::EcdsaRawSignatureToAsn1(32, ByteSpan(c.signature), sigSpan));
    w.PutBitStringBytes(sigSpan);
    w.EndConstructed();
    // The write calls return nothing, so this one check covers them all. It must come before
    // Length is used to shrink der.
    ReturnErrorOnFailure(w.Status());
    der.reduce_size(w.Length());
    // Reads the finished buffer back to locate the first element, since its header length is known
    // only after closing. The third argument of Next asks for the element with its header, which
    // is what the signature covers.
    if (tbs != nullptr) {
        DerReader top(der), cert;
        uint8_t tag;
        ByteSpan body;
        ReturnErrorOnFailure(top.Enter(ASN1::kTagSequence, cert));
        ReturnErrorOnFailure(cert.Next(tag, body, tbs));
    }
    return CHIP_NO_ERROR;
}

// ---- DER to TLV -----------------------------------------------------------------------------

CHIP_ERROR ParseHexId(ByteSpan text, size_t digits, uint64_t& value) {
    // Requiring the exact width keeps the conversion reversible, because the TLV form stores just
    // the number and WriteHexId always pads. At most 16 digits of 4 bits are shifted in, so value
    // cannot overflow.
    VerifyOrReturnError(text.size() == digits, CHIP_ERROR_INVALID_ARGUMENT);
    value = 0;
    for (uint8_t ch : text) {
        uint8_t v;
        if (ch >= '0' && ch <= '9') {
            v = static_cast<uint8_t>(ch - '0');
        } else if (ch >= 'A' && ch <= 'F') {
            v = static_cast<uint8_t>(ch - 'A' + 10);
        } else {
            return CHIP_ERROR_INVALID_ARGUMENT;  // only the upper-case form round-trips
        }
        value = (value << 4) | v;
    }
    return CHIP_NO_ERROR;
}

// Reverse of WriteDN: reads a name from outer and writes it as a TLV list under the given tag, in
// the same order. Anything WriteDN could not reproduce is refused, such as a SET with two
// attributes or an unknown attribute type. After an error the writer is left with an open
// container.
CHIP_ERROR ParseDN(DerReader& outer, TLVWriter& w, Tag tag) {
    DerReader name;
    ReturnErrorOnFailure(outer.Enter(ASN1::kTagSequence, name));
    TLVType listOuter;
    ReturnErrorOnFailure(w.StartContainer(tag, kTLVType_List, listOuter));
    while (!name.AtEnd()) {
        DerReader set, seq;
        ReturnErrorOnFailure(name.Enter(ASN1::kTagSet, set));
        ReturnErrorOnFailure(set.Enter(ASN1::kTagSequence, seq));
        VerifyOrReturnError(set.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);  // one attribute per RDN
        ByteSpan oid, value;
        uint8_t valueTag;
        ReturnErrorOnFailure(seq.Expect(ASN1::kTagOid, oid));
        ReturnErrorOnFailure(seq.Next(valueTag, value));
        VerifyOrReturnError(seq.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
        if (oid.size() == sizeof(kOidMatterPrefix) + 1 &&
            memcmp(oid.data(), kOidMatterPrefix, sizeof(kOidMatterPrefix)) == 0) {
            const uint8_t n = oid[sizeof(kOidMatterPrefix)];
            VerifyOrReturnError(n >= 1 && n <= 6 && valueTag == ASN1::kTagUtf8String,
                                CHIP_ERROR_INVALID_ARGUMENT);
            // Maps the last identifier byte 1..6 onto the consecutive Matter tags, undoing the
            // calculation in WriteDN.
            const uint8_t t = static_cast<uint8_t>(kDN_MatterNodeId + n - 1);
            uint64_t id;
            ReturnErrorOnFailure(
                ParseHexId(value, t == kDN_MatterCASEAuthTag ? kCatHexLen : kMatterIdHexLen, id));
            ReturnErrorOnFailure(w.Put(ContextTag(t), id));
            continue;
        }
        // Zero means no match yet, which works because index 0 of the attribute table is a filler
        // and the search starts at 1.
        uint8_t t = 0;
        if (SpanEq(oid, kOidDomainComponent)) {
            VerifyOrReturnError(valueTag == ASN1::kTagIA5String, CHIP_ERROR_INVALID_ARGUMENT);
            t = kDN_DomainComponent;
        } else {
            VerifyOrReturnError(oid.size() == 3 && oid[0] == 0x55 && oid[1] == 0x04,
                                CHIP_ERROR_INVALID_ARGUMENT);
            for (uint8_t i = 1; i < 16; ++i) {
                if (kDNAttrTypeByTag[i] == oid[2])
                    t = i;
            }
            VerifyOrReturnError(t != 0, CHIP_ERROR_INVALID_ARGUMENT);
            // TLV has one string type for both, so the difference between printable and UTF-8 text
            // survives only in the flag bit of the tag.
            if (valueTag == ASN1::kTagPrintableString) {
                t |= kDN_PrintableFlag;
            } else {
                VerifyOrReturnError(valueTag == ASN1::kTagUtf8String, CHIP_ERROR_INVALID_ARGUMENT);
            }
        }
        ReturnErrorOnFailure(
            w.PutString(ContextTag(t), reinterpret_cast<const char*>(value.data()), value.size()));
    }
    return w.EndContainer(listOuter);
}

// Reverse of WriteTime: turns either DER time form into seconds since 2000-01-01. It accepts a
// form only for the years for which WriteTime would choose it, so that converting back gives the
// same bytes.
CHIP_ERROR ParseTime(DerReader& r, bool isNotAfter, uint32_t& out) {
    uint8_t tag;
    ByteSpan v;
    ReturnErrorOnFailure(r.Next(tag, v));
    // Reads len decimal digits at off and fails on any other character. It does no bounds check of
    // its own, so the callers compare v.size() first and rely on && to stop there.
    auto num = [&v](size_t off, size_t len, unsigned& n) {
        n = 0;
        for (size_t i = 0; i < len; ++i) {
            const uint8_t ch = v[off + i];
            if (ch < '0' || ch > '9')
                return false;
            n = n * 10 + (ch - '0');
        }
        return true;
    };
    unsigned y, mo, d, h, mi, s;
    size_t off;
    if (tag == ASN1::kTagUtcTime) {
        VerifyOrReturnError(v.size() == 13 && v[12] == 'Z' && num(0, 2, y),
                            CHIP_ERROR_INVALID_ARGUMENT);
        // Two-digit years below 50 belong to 2000..2049 and the others to 1950..1999. The latter
        // are refused further down, because the epoch starts in 2000.
        y += y < 50 ? 2000 : 1900;
        off = 2;
    } else {
        VerifyOrReturnError(
            tag == ASN1::kTagGeneralizedTime && v.size() == 15 && v[14] == 'Z' && num(0, 4, y),
            CHIP_ERROR_INVALID_ARGUMENT);
        // The no-expiry value becomes 0, matching WriteTime. As a start time the same text gets no
        // special treatment and fails the 32-bit range check below.
        if (isNotAfter && memcmp(v.data(), "99991231235959Z", 15) == 0) {
            out = 0;
            return CHIP_NO_ERROR;
        }
        // Only years that UTCTime cannot hold use this form in a Matter certificate.
        VerifyOrReturnError(y >= 2050, CHIP_ERROR_INVALID_ARGUMENT);
        off = 4;
    }
    VerifyOrReturnError(num(off, 2, mo) && num(off + 2, 2, d) && num(off + 4, 2, h) &&
                            num(off + 6, 2, mi) && num(off + 8, 2, s),
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(
        y >= 2000 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 60,
        CHIP_ERROR_INVALID_ARGUMENT);
    // Calculated in 64 bits so that a date too late for the TLV field is detected instead of
    // wrapping. Unsigned 32-bit seconds from 2000 run out in the year 2136.
    const int64_t secs = (DaysFromCivil(y, mo, d) - kDaysTo2000) * 86400 + h * 3600 + mi * 60 + s;
    VerifyOrReturnError(secs >= 0 && secs <= UINT32_MAX, CHIP_ERROR_INVALID_ARGUMENT);
    out = static_cast<uint32_t>(secs);
    return CHIP_NO_ERROR;
}

// Reads the extension block and writes it as TLV list 10, one entry per extension in the original
// order. The critical flag has no place in TLV for the five known kinds, so each must carry the
// value WriteTbs will give it: true for tags 1 to 3 and false for 4 and 5.
CHIP_ERROR ParseExtensions(DerReader& tbs, TLVWriter& w) {
    DerReader ctx, list;
    ReturnErrorOnFailure(tbs.Enter(ASN1::kTagContext3, ctx));
    ReturnErrorOnFailure(ctx.Enter(ASN1::kTagSequence, list));
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(10), kTLVType_List, outer));
    while (!list.AtEnd()) {
        DerReader e;
        ByteSpan whole, body;
        uint8_t tag;
        // Both views are needed: body for looking inside, and whole, with the header, in case the
        // extension has to be stored unchanged.
        ReturnErrorOnFailure(list.Next(tag, body, &whole));
        VerifyOrReturnError(tag == ASN1::kTagSequence, CHIP_ERROR_INVALID_ARGUMENT);
        e = DerReader(body);
        ByteSpan oid, value;
        ReturnErrorOnFailure(e.Expect(ASN1::kTagOid, oid));
        bool critical = false;
        uint8_t next;
        if (e.PeekTag(next) && next == ASN1::kTagBoolean) {
            ByteSpan b;
            ReturnErrorOnFailure(e.Expect(ASN1::kTagBoolean, b));
            // DER leaves out a FALSE default.
            VerifyOrReturnError(b.size() == 1 && b[0] == 0xFF, CHIP_ERROR_INVALID_ARGUMENT);
            critical = true;
        }
        ReturnErrorOnFailure(e.Expect(ASN1::kTagOctetString, value));
        VerifyOrReturnError(e.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
        // The extension value is DER of its own, so it gets a separate reader. The check at the
        // bottom of the loop then ensures the known kinds leave no bytes behind.
        DerReader v(value);
        if (SpanEq(oid, kOidBasicConstraints)) {
            VerifyOrReturnError(critical, CHIP_ERROR_INVALID_ARGUMENT);
            DerReader seq;
            ReturnErrorOnFailure(v.Enter(ASN1::kTagSequence, seq));
            bool isCA = false;
            TLVType s;
            ReturnErrorOnFailure(w.StartContainer(ContextTag(1), kTLVType_Structure, s));
            if (seq.PeekTag(next) && next == ASN1::kTagBoolean) {
                ByteSpan b;
                ReturnErrorOnFailure(seq.Expect(ASN1::kTagBoolean, b));
                VerifyOrReturnError(b.size() == 1 && b[0] == 0xFF, CHIP_ERROR_INVALID_ARGUMENT);
                isCA = true;
            }
            // The flag is always written, even when false, because ReadExtensions expects tag 1
            // first. DER leaves it out in that case, and WriteTbs does so again.
            ReturnErrorOnFailure(w.Put(ContextTag(1), isCA));
            if (!seq.AtEnd()) {
                ByteSpan n;
                ReturnErrorOnFailure(seq.Expect(ASN1::kTagInteger, n));
                // One byte below 0x80 is a non-negative integer in its shortest form, so path
                // lengths 0..127 are accepted.
                VerifyOrReturnError(n.size() == 1 && n[0] < 0x80, CHIP_ERROR_INVALID_ARGUMENT);
                ReturnErrorOnFailure(w.Put(ContextTag(2), n[0]));
            }
            VerifyOrReturnError(seq.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
            ReturnErrorOnFailure(w.EndContainer(s));
        } else if (SpanEq(oid, kOidKeyUsage)) {
            VerifyOrReturnError(critical, CHIP_ERROR_INVALID_ARGUMENT);
            ByteSpan bits;
            ReturnErrorOnFailure(v.Expect(ASN1::kTagBitString, bits));
            VerifyOrReturnError(bits.size() >= 2 && bits.size() <= 3 && bits[0] < 8,
                                CHIP_ERROR_INVALID_ARGUMENT);
            uint16_t usage = 0;
            // Skips the unused-bits byte and numbers bits from the top of each byte. Content 01 06
            // has bits 5 and 6 set, which gives usage 0x60.
            for (size_t b = 0; b < (bits.size() - 1) * 8; ++b) {
                if (bits[1 + b / 8] & (0x80 >> (b % 8)))
                    usage = static_cast<uint16_t>(usage | (1u << b));
            }
            VerifyOrReturnError(usage != 0 && usage <= 0x1FF, CHIP_ERROR_INVALID_ARGUMENT);
            ReturnErrorOnFailure(w.Put(ContextTag(2), usage));
        } else if (SpanEq(oid, kOidExtKeyUsage)) {
            VerifyOrReturnError(critical, CHIP_ERROR_INVALID_ARGUMENT);
            DerReader seq;
            ReturnErrorOnFailure(v.Enter(ASN1::kTagSequence, seq));
            TLVType a;
            ReturnErrorOnFailure(w.StartContainer(ContextTag(3), kTLVType_Array, a));
            while (!seq.AtEnd()) {
                ByteSpan p;
                ReturnErrorOnFailure(seq.Expect(ASN1::kTagOid, p));
                VerifyOrReturnError(
                    p.size() == sizeof(kOidKeyPurposePrefix) + 1 &&
                        memcmp(p.data(), kOidKeyPurposePrefix, sizeof(kOidKeyPurposePrefix)) == 0,
                    CHIP_ERROR_INVALID_ARGUMENT);
                uint8_t purpose = 0;
                for (uint8_t i = 1; i <= 6; ++i) {
                    if (kKeyPurposeOidLast[i] == p[sizeof(kOidKeyPurposePrefix)])
                        purpose = i;
                }
                // An unlisted purpose fails the conversion, since TLV has no number for it. Slot 0
                // of the table is skipped by the search, so 0 can mean not found.
                VerifyOrReturnError(purpose != 0, CHIP_ERROR_INVALID_ARGUMENT);
                ReturnErrorOnFailure(w.Put(AnonymousTag(), purpose));
            }
            ReturnErrorOnFailure(w.EndContainer(a));
        } else if (SpanEq(oid, kOidSubjectKeyId)) {
            VerifyOrReturnError(!critical, CHIP_ERROR_INVALID_ARGUMENT);
            ByteSpan id;
            ReturnErrorOnFailure(v.Expect(ASN1::kTagOctetString, id));
            VerifyOrReturnError(id.size() == kKeyIdentifierLength, CHIP_ERROR_INVALID_ARGUMENT);
            ReturnErrorOnFailure(w.Put(ContextTag(4), id));
        } else if (SpanEq(oid, kOidAuthorityKeyId)) {
            VerifyOrReturnError(!critical, CHIP_ERROR_INVALID_ARGUMENT);
            DerReader seq;
            ReturnErrorOnFailure(v.Enter(ASN1::kTagSequence, seq));
            ByteSpan id;
            ReturnErrorOnFailure(seq.Expect(0x80, id));
            VerifyOrReturnError(seq.AtEnd() && id.size() == kKeyIdentifierLength,
                                CHIP_ERROR_INVALID_ARGUMENT);
            ReturnErrorOnFailure(w.Put(ContextTag(5), id));
        } else {
            // Keeps the entire extension, including its critical flag, so WriteTbs can copy it
            // back as is. The continue skips the leftover check, because v has not been read in
            // this branch.
            ReturnErrorOnFailure(w.Put(ContextTag(6), whole));
            continue;
        }
        VerifyOrReturnError(v.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
    }
    VerifyOrReturnError(ctx.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
    return w.EndContainer(outer);
}

// Matches an algorithm SEQUENCE that holds the given identifier and nothing else, so one with a
// parameters field is refused. This is the form the writer emits for the signature algorithm. The
// reader may have moved forward even when the result is false.
bool ExpectOidSequence(DerReader& r, const uint8_t* oid, size_t len) {
    DerReader seq;
    ByteSpan o;
    return r.Enter(ASN1::kTagSequence, seq).IsSuccess() &&
           seq.Expect(ASN1::kTagOid, o).IsSuccess() && SpanEq(o, oid, len) && seq.AtEnd();
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

uint32_t CalendarToChipEpochTime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                 uint8_t minute, uint8_t second) {
    // The caller has to pass a valid date from 2000 up to the 32-bit limit in 2136, because the
    // result is narrowed without a range check. ParseTime does its own checked calculation for
    // that reason.
    const int64_t days = DaysFromCivil(year, month, day) - kDaysTo2000;
    return static_cast<uint32_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

void ChipEpochToCalendarTime(uint32_t t, uint16_t& year, uint8_t& month, uint8_t& day,
                             uint8_t& hour, uint8_t& minute, uint8_t& second) {
    // Inverse of DaysFromCivil, with day 0 moved to 0000-03-01. For t = 0, z is 10957 + 719468 =
    // 730425, which gives era 4 and doe 146037.
    int64_t z = static_cast<int64_t>(t / 86400) + kDaysTo2000 + 719468;
    const uint32_t rem = t % 86400;
    hour = static_cast<uint8_t>(rem / 3600);
    minute = static_cast<uint8_t>(rem / 60 % 60);
    second = static_cast<uint8_t>(rem % 60);
    const int64_t era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove the leap days before dividing by 365, so the last day of a leap year
    // is not counted into the next year. With doe 146037 this is (146037 - 100 + 3 - 0) / 365 =
    // 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, undoing the formula in DaysFromCivil. With doy 306, mp is
    // 1532 / 153 = 10, so the day is 306 - 306 + 1 = 1 and the month is 1. January and February
    // then add 1 to the year, giving 2000.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<uint8_t>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// Order matters: the same attributes in another sequence do not match. Both number and text are
// compared for each attribute, so the member a tag does not use must hold its default on both
// sides, as it does after DecodeFields.
bool ChipDN::operator==(const ChipDN& other) const {
    if (count != other.count)
        return false;
    for (uint8_t i = 0; i < count; ++i) {
        const Attribute &a = attrs[i], &b = other.attrs[i];
        if (a.tag != b.tag || a.number != b.number || !a.text.data_equal(b.text))
            return false;
    }
    return true;
}

// Returns the number of the first attribute with this tag. If there is none, value keeps what the
// caller put in it. Meant for the integer tags, since text attributes carry no number.
bool ChipDN::Find(uint8_t tag, uint64_t& value) const {
    for (uint8_t i = 0; i < count; ++i) {
        if (attrs[i].tag == tag) {
            value = attrs[i].number;
            return true;
        }
    }
    return false;
}

// Derives the role of a certificate from the identifier in its subject. A name without a role
// identifier succeeds with kNotSpecified, so callers must compare the type themselves.
CHIP_ERROR ChipDN::GetCertType(CertType& type) const {
    type = CertType::kNotSpecified;
    bool fabric = false;
    for (uint8_t i = 0; i < count; ++i) {
        CertType t = CertType::kNotSpecified;
        switch (attrs[i].tag) {
            case kDN_MatterRCACId:
                t = CertType::kRoot;
                break;
            case kDN_MatterICACId:
                t = CertType::kICA;
                break;
            case kDN_MatterNodeId:
                t = CertType::kNode;
                break;
            case kDN_MatterFirmwareSigningId:
                t = CertType::kFirmwareSigning;
                break;
            case kDN_MatterFabricId:
                fabric = true;
                break;
            default:
                break;
        }
        if (t == CertType::kNotSpecified)
            continue;
        // Two role identifiers make the role ambiguous and are refused, even when both are of the
        // same kind.
        VerifyOrReturnError(type == CertType::kNotSpecified, CHIP_ERROR_INVALID_ARGUMENT);
        type = t;
    }
    // A node belongs to a fabric.
    VerifyOrReturnError(type != CertType::kNode || fabric, CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// Collects the CASE auth tags in order of appearance and sets unused slots to 0. A stored tag is
// never 0, because its low half is checked, so readers can take 0 as empty. For 0xABCD0002 the low
// half is 2.
CHIP_ERROR ChipDN::GetCATs(uint32_t (&cats)[kMaxSubjectCATs]) const {
    size_t n = 0;
    for (auto& c : cats)
        c = 0;
    for (uint8_t i = 0; i < count; ++i) {
        if (attrs[i].tag != kDN_MatterCASEAuthTag)
            continue;
        VerifyOrReturnError(n < kMaxSubjectCATs, CHIP_ERROR_INVALID_ARGUMENT);
        // The version half of a CAT is never 0.
        VerifyOrReturnError((attrs[i].number & 0xFFFF) != 0, CHIP_ERROR_INVALID_ARGUMENT);
        // The narrowing loses nothing, as ReadDN has refused values above 32 bits.
        cats[n++] = static_cast<uint32_t>(attrs[i].number);
    }
    return CHIP_NO_ERROR;
}

// Full decoding: fields, role and the hash that the issuer signed. The DER form is rebuilt in a
// local buffer just to hash its signed part, and tbs points into that buffer, so the hash must be
// taken before returning. A certificate that does not fit in kMaxDERCertLength fails.
CHIP_ERROR DecodeChipCert(ByteSpan tlv, ChipCertificateData& out) {
    Extensions ext;
    ReturnErrorOnFailure(DecodeFields(tlv, out, ext));
    ReturnErrorOnFailure(out.subject.GetCertType(out.type));
    uint8_t der[kMaxDERCertLength];
    MutableByteSpan derSpan(der);
    ByteSpan tbs;
    ReturnErrorOnFailure(WriteCertificate(out, ext, derSpan, &tbs));
    return Crypto::Hash_SHA256(tbs.data(), tbs.size(), out.tbsHash);
}

// Needs neither role nor hash, so it goes straight from the fields to the writer. On success der
// is shortened to the certificate.
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan tlv, MutableByteSpan& der) {
    ChipCertificateData cert;
    Extensions ext;
    ReturnErrorOnFailure(DecodeFields(tlv, cert, ext));
    return WriteCertificate(cert, ext, der, nullptr);
}

// Walks the DER certificate and writes TLV elements 1 to 11 as it goes, in the strict order
// DecodeFields demands. The signature is converted but not verified. The tlv span is shortened on
// success, and after a failure its buffer may hold partial output.
CHIP_ERROR ConvertX509CertToChipCert(ByteSpan der, MutableByteSpan& tlv) {
    DerReader top(der), cert, tbs;
    ReturnErrorOnFailure(top.Enter(ASN1::kTagSequence, cert));
    VerifyOrReturnError(top.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(cert.Enter(ASN1::kTagSequence, tbs));

    TLVWriter w;
    w.Init(tlv);
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer));

    DerReader version;
    ByteSpan v;
    ReturnErrorOnFailure(tbs.Enter(ASN1::kTagContext0, version));
    ReturnErrorOnFailure(version.Expect(ASN1::kTagInteger, v));
    // Version 3 is encoded as 2. TLV has no version field and WriteTbs always emits this one, so
    // no other can be accepted.
    VerifyOrReturnError(v.size() == 1 && v[0] == 2, CHIP_ERROR_INVALID_ARGUMENT);
    ByteSpan serial;
    ReturnErrorOnFailure(tbs.Expect(ASN1::kTagInteger, serial));
    VerifyOrReturnError(!serial.empty() && serial.size() <= kMaxCertSerialLength,
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(w.Put(ContextTag(1), serial));
    // The algorithm appears both inside the signed part and after it. Both are matched against the
    // same identifier, here and further down, since the TLV form stores it once.
    VerifyOrReturnError(ExpectOidSequence(tbs, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256)),
                        CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(w.Put(ContextTag(2), uint8_t{1}));
    ReturnErrorOnFailure(ParseDN(tbs, w, ContextTag(3)));
    DerReader validity;
    uint32_t notBefore, notAfter;
    ReturnErrorOnFailure(tbs.Enter(ASN1::kTagSequence, validity));
    ReturnErrorOnFailure(ParseTime(validity, false, notBefore));
    ReturnErrorOnFailure(ParseTime(validity, true, notAfter));
    VerifyOrReturnError(validity.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(w.Put(ContextTag(4), notBefore));
    ReturnErrorOnFailure(w.Put(ContextTag(5), notAfter));
    ReturnErrorOnFailure(ParseDN(tbs, w, ContextTag(6)));

    DerReader spki, algo;
    ByteSpan oid, key;
    ReturnErrorOnFailure(tbs.Enter(ASN1::kTagSequence, spki));
    ReturnErrorOnFailure(spki.Enter(ASN1::kTagSequence, algo));
    ReturnErrorOnFailure(algo.Expect(ASN1::kTagOid, oid));
    VerifyOrReturnError(SpanEq(oid, kOidEcPublicKey), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(algo.Expect(ASN1::kTagOid, oid));
    VerifyOrReturnError(SpanEq(oid, kOidPrime256v1) && algo.AtEnd(),
                        CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ReturnErrorOnFailure(spki.Expect(ASN1::kTagBitString, key));
    // The 66 bytes are a zero count of unused bits, the marker 0x04 of an uncompressed point, and
    // two 32-byte coordinates. TLV stores the last 65, hence the SubSpan.
    VerifyOrReturnError(spki.AtEnd() && key.size() == 66 && key[0] == 0 && key[1] == 0x04,
                        CHIP_ERROR_INVALID_ARGUMENT);
    ReturnErrorOnFailure(w.Put(ContextTag(7), uint8_t{1}));
    ReturnErrorOnFailure(w.Put(ContextTag(8), uint8_t{1}));
    ReturnErrorOnFailure(w.Put(ContextTag(9), key.SubSpan(1)));
    ReturnErrorOnFailure(ParseExtensions(tbs, w));
    VerifyOrReturnError(tbs.AtEnd(), CHIP_ERROR_INVALID_ARGUMENT);

    VerifyOrReturnError(ExpectOidSequence(cert, kOidEcdsaWithSha256, sizeof(kOidEcdsaWithSha256)),
                        CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
    ByteSpan sigBits;
    ReturnErrorOnFailure(cert.Expect(ASN1::kTagBitString, sigBits));
    VerifyOrReturnError(cert.AtEnd() && sigBits.size() > 1 && sigBits[0] == 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t raw[Crypto::kP256_ECDSA_Signature_Length_Raw];
    MutableByteSpan rawSpan(raw);
    // Changes the signature from a DER pair of integers into two fixed fields of 32 bytes, the
    // form DecodeFields reads back. The first byte, the unused-bits count, is skipped.
    ReturnErrorOnFailure(Crypto::EcdsaAsn1SignatureToRaw(32, sigBits.SubSpan(1), rawSpan));
    ReturnErrorOnFailure(w.Put(ContextTag(11), ByteSpan(raw)));
    ReturnErrorOnFailure(w.EndContainer(outer));
    ReturnErrorOnFailure(w.Finalize());
    tlv.reduce_size(w.GetLengthWritten());
    return CHIP_NO_ERROR;
}

// Checks the signature against cert.tbsHash, so cert must come from DecodeChipCert, as
// DecodeFields alone leaves the hash unset. The pointer must lead to at least
// kP256_PublicKey_Length bytes.
CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, const uint8_t* issuerPublicKey) {
    uint8_t key[Crypto::kP256_PublicKey_Length];
    memcpy(key, issuerPublicKey, sizeof(key));
    return Crypto::P256PublicKey(key).ECDSA_validate_hash_signature(
        cert.tbsHash, sizeof(cert.tbsHash), cert.signature, sizeof(cert.signature));
}

namespace {

// Requirements shared by root and intermediate certificates.
CHIP_ERROR CheckCA(const ChipCertificateData& c) {
    VerifyOrReturnError(c.hasBasicConstraints && c.isCA, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(c.hasKeyUsage && (c.keyUsage & kKeyUsage_KeyCertSign),
                        CHIP_ERROR_INVALID_ARGUMENT);
    // The subject key id matters for CheckIssued: if a parent could lack one, a child without an
    // authority key id would match it, as two empty spans compare equal.
    VerifyOrReturnError(!c.subjectKeyId.empty() && !c.authorityKeyId.empty(),
                        CHIP_ERROR_INVALID_ARGUMENT);
    return CHIP_NO_ERROR;
}

// child was issued by parent: names, key ids and the signature agree.
CHIP_ERROR CheckIssued(const ChipCertificateData& child, const ChipCertificateData& parent) {
    // Names and key ids are compared first, which is cheap and tells a wrong issuer apart from a
    // bad signature.
    VerifyOrReturnError(child.issuer == parent.subject, CHIP_ERROR_CERT_NOT_FOUND);
    VerifyOrReturnError(child.authorityKeyId.data_equal(parent.subjectKeyId),
                        CHIP_ERROR_CERT_NOT_FOUND);
    return VerifyCertSignature(child, parent.publicKey);
}

// Every fabric id in the chain is the same.
CHIP_ERROR CheckFabric(const ChipCertificateData& c, FabricId fabric) {
    uint64_t f;
    // A fabric id is optional in CA certificates. When it is absent the certificate passes, and
    // when present it must agree with that of the node.
    if (c.subject.Find(kDN_MatterFabricId, f)) {
        VerifyOrReturnError(f == fabric, CHIP_ERROR_INVALID_FABRIC_INDEX);
    }
    return CHIP_NO_ERROR;
}

}  // namespace

// A root must be its own issuer: equal names, equal key ids, and a signature that verifies with
// its own public key.
CHIP_ERROR ValidateChipRCAC(ByteSpan rcac) {
    ChipCertificateData c;
    ReturnErrorOnFailure(DecodeChipCert(rcac, c));
    VerifyOrReturnError(c.type == CertType::kRoot, CHIP_ERROR_WRONG_KEY_TYPE);
    ReturnErrorOnFailure(CheckCA(c));
    VerifyOrReturnError(c.subject == c.issuer && c.subjectKeyId.data_equal(c.authorityKeyId),
                        CHIP_ERROR_INVALID_ARGUMENT);
    return VerifyCertSignature(c, c.publicKey);
}

// Checks the three certificates alone and against each other, then fills identity from the node
// certificate. An empty icac means the root issued the node certificate directly. The contents of
// identity count only when the call succeeds.
CHIP_ERROR ValidateChipNOCChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac,
                                OperationalIdentity& identity) {
    ReturnErrorOnFailure(ValidateChipRCAC(rcac));
    ChipCertificateData root, inter, node;
    // ValidateChipRCAC keeps its decoded copy to itself, so the root is decoded again for its
    // name, key and path length.
    ReturnErrorOnFailure(DecodeChipCert(rcac, root));
    ReturnErrorOnFailure(DecodeChipCert(noc, node));
    VerifyOrReturnError(node.type == CertType::kNode, CHIP_ERROR_WRONG_KEY_TYPE);
    // The extension has to be present and say that this is no CA. Its absence is an error too, not
    // a default.
    VerifyOrReturnError(node.hasBasicConstraints && !node.isCA, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(node.hasKeyUsage && (node.keyUsage & kKeyUsage_DigitalSignature) &&
                            !(node.keyUsage & kKeyUsage_KeyCertSign),
                        CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(node.hasExtKeyUsage && (node.keyPurposes & kKeyPurpose_ClientAuth) &&
                            (node.keyPurposes & kKeyPurpose_ServerAuth),
                        CHIP_ERROR_INVALID_ARGUMENT);
    // Starting from 0 lets the range check below also catch an id that is missing from the
    // subject.
    uint64_t nodeId = 0, fabricId = 0;
    node.subject.Find(kDN_MatterNodeId, nodeId);
    node.subject.Find(kDN_MatterFabricId, fabricId);
    // Operational node ids lie below 0xFFFF_FFF0_0000_0000; fabric id 0 is reserved.
    VerifyOrReturnError(nodeId != 0 && nodeId < 0xFFFFFFEFFFFFFFFFull && fabricId != 0,
                        CHIP_ERROR_INVALID_ARGUMENT);

    if (!icac.empty()) {
        ReturnErrorOnFailure(DecodeChipCert(icac, inter));
        VerifyOrReturnError(inter.type == CertType::kICA, CHIP_ERROR_WRONG_KEY_TYPE);
        ReturnErrorOnFailure(CheckCA(inter));
        VerifyOrReturnError(!inter.hasPathLen || inter.pathLen >= 0, CHIP_ERROR_INVALID_ARGUMENT);
        // A path length counts the intermediates allowed below a CA. One stands below the root
        // here, so a root limited to 0 is refused, while a root without a limit passes.
        VerifyOrReturnError(!root.hasPathLen || root.pathLen >= 1, CHIP_ERROR_INVALID_ARGUMENT);
        // The links are checked from the root down. The intermediate's key is used on the node
        // certificate after its own issuer has been verified.
        ReturnErrorOnFailure(CheckIssued(inter, root));
        ReturnErrorOnFailure(CheckIssued(node, inter));
        ReturnErrorOnFailure(CheckFabric(inter, fabricId));
    } else {
        ReturnErrorOnFailure(CheckIssued(node, root));
    }
    ReturnErrorOnFailure(CheckFabric(root, fabricId));
    identity.nodeId = nodeId;
    identity.fabricId = fabricId;
    // This can still fail after the two ids have been stored, for example when the subject holds
    // too many tags.
    ReturnErrorOnFailure(node.subject.GetCATs(identity.cats));
    memcpy(identity.publicKey, node.publicKey, sizeof(identity.publicKey));
    return CHIP_NO_ERROR;
}

// Returns the key field without checking the signature or the role of the certificate. The whole
// TLV form must still be well formed, because DecodeFields reads all of it.
CHIP_ERROR ExtractPublicKeyFromChipCert(ByteSpan tlv, uint8_t (&publicKey)[65]) {
    ChipCertificateData c;
    Extensions ext;
    ReturnErrorOnFailure(DecodeFields(tlv, c, ext));
    memcpy(publicKey, c.publicKey, sizeof(publicKey));
    return CHIP_NO_ERROR;
}

// Reads both ids from the subject without verifying the chain; ValidateChipNOCChain is the call
// that does. The outputs are written only when both ids are found, and stay unchanged otherwise.
CHIP_ERROR ExtractNodeIdFabricIdFromOpCert(ByteSpan noc, NodeId& nodeId, FabricId& fabricId) {
    ChipCertificateData c;
    Extensions ext;
    ReturnErrorOnFailure(DecodeFields(noc, c, ext));
    uint64_t n, f;
    VerifyOrReturnError(
        c.subject.Find(kDN_MatterNodeId, n) && c.subject.Find(kDN_MatterFabricId, f),
        CHIP_ERROR_NOT_FOUND);
    nodeId = n;
    fabricId = f;
    return CHIP_NO_ERROR;
}

}  // namespace chip::Credentials

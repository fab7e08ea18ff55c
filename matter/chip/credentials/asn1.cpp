/*
 * Writes DER into a bounded buffer and reads it back element by element. Writer errors set a flag
 * that no method here clears, so callers may chain calls and ask Status once at the end.
 * Constructed elements nest through a stack of content offsets, and each StartConstructed needs
 * its EndConstructed, which fills in the length. The reader returns views into its input, which
 * must outlive them.
 */
#include "chip/credentials/asn1.h"

#include <cstring>

namespace chip::ASN1 {

namespace {
// Room reserved for the length of an open constructed element: 0x82 and two bytes.
constexpr size_t kReservedLen = 3;

size_t LengthSize(size_t len) {
    return len < 0x80 ? 1 : len <= 0xFF ? 2 : 3;
}
}  // namespace

void DerWriter::PutRaw(const uint8_t* data, size_t len) {
    // Compares with the room left instead of adding to mPos, so a huge len cannot wrap around.
    if (mOverflow || len > mSize - mPos) {
        mOverflow = true;
        return;
    }
    // An empty span has a null pointer, which memcpy must not be given even for zero bytes.
    if (len > 0)
        memcpy(mBuf + mPos, data, len);
    mPos += len;
}

void DerWriter::PutHead(uint8_t tag, size_t len) {
    uint8_t head[4];
    size_t n = 0;
    head[n++] = tag;
    if (len < 0x80) {
        head[n++] = static_cast<uint8_t>(len);
    } else if (len <= 0xFF) {
        head[n++] = 0x81;
        head[n++] = static_cast<uint8_t>(len);
    } else {
        head[n++] = 0x82;
        head[n++] = static_cast<uint8_t>(len >> 8);
        head[n++] = static_cast<uint8_t>(len);
    }
    PutRaw(head, n);
}

// The content length is unknown yet, so three bytes are held for it. The offset is pushed even
// after an overflow, which keeps the depth matched with the later EndConstructed.
void DerWriter::StartConstructed(uint8_t tag) {
    if (mDepth >= kMaxDepth) {
        mOverflow = true;
        return;
    }
    const uint8_t placeholder[1 + kReservedLen] = {tag, 0, 0, 0};
    PutRaw(placeholder, sizeof(placeholder));
    mStack[mDepth++] = mPos;  // content start
}

void DerWriter::EndConstructed() {
    if (mDepth == 0) {
        mOverflow = true;
        return;
    }
    const size_t start = mStack[--mDepth];
    // Checked after the pop, so the depth stays right; past an overflow the placeholder may never
    // have been written.
    if (mOverflow)
        return;
    const size_t len = mPos - start;
    if (len > 0xFFFF) {
        mOverflow = true;
        return;
    }
    const size_t lenSize = LengthSize(len);
    uint8_t* lenPos = mBuf + start - kReservedLen;
    // Close the gap between the minimal length and the reserved room.
    memmove(lenPos + lenSize, mBuf + start, len);
    if (lenSize == 1) {
        lenPos[0] = static_cast<uint8_t>(len);
    } else if (lenSize == 2) {
        lenPos[0] = 0x81;
        lenPos[1] = static_cast<uint8_t>(len);
    } else {
        lenPos[0] = 0x82;
        lenPos[1] = static_cast<uint8_t>(len >> 8);
        lenPos[2] = static_cast<uint8_t>(len);
    }
    // With 5 content bytes starting at offset 4, the length takes one byte, the content moves to
    // offset 2 and mPos drops from 9 to 7. Offsets of outer elements lie before the move and stay
    // valid.
    mPos -= kReservedLen - lenSize;
}

void DerWriter::PutElement(uint8_t tag, const uint8_t* value, size_t len) {
    PutHead(tag, len);
    PutRaw(value, len);
}

// Takes a big-endian magnitude. The bytes 00 80 are stripped to 80, then padded again, giving 02
// 02 00 80; an empty span is written as zero.
void DerWriter::PutUnsignedInteger(ByteSpan magnitude) {
    const uint8_t* p = magnitude.data();
    size_t len = magnitude.size();
    while (len > 1 && *p == 0) {
        ++p;
        --len;
    }
    if (len == 0) {
        const uint8_t zero = 0;
        PutElement(kTagInteger, &zero, 1);
        return;
    }
    // INTEGER is signed, so a set top bit would read as negative without a zero byte in front.
    const bool pad = (*p & 0x80) != 0;
    PutHead(kTagInteger, len + (pad ? 1 : 0));
    if (pad) {
        const uint8_t zero = 0;
        PutRaw(&zero, 1);
    }
    PutRaw(p, len);
}

void DerWriter::PutSmallInteger(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    PutUnsignedInteger(ByteSpan(b));
}

void DerWriter::PutBoolean(bool v) {
    const uint8_t b = v ? 0xFF : 0x00;
    PutElement(kTagBoolean, &b, 1);
}

void DerWriter::PutBitStringBytes(ByteSpan bytes) {
    PutHead(kTagBitString, bytes.size() + 1);
    // The first content byte counts the unused trailing bits; whole bytes leave none.
    const uint8_t unused = 0;
    PutRaw(&unused, 1);
    PutRaw(bytes.data(), bytes.size());
}

CHIP_ERROR DerWriter::Status() const {
    if (mOverflow)
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    return mDepth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INCORRECT_STATE;
}

// End of input is an error too, so loops should test PeekTag first. After a failure the position
// may already have moved, so do not go on with this reader.
CHIP_ERROR DerReader::Next(uint8_t& tag, ByteSpan& value, ByteSpan* whole) {
    const uint8_t* start = mPos;
    VerifyOrReturnError(mPos != nullptr && mEnd - mPos >= 2, CHIP_ERROR_INVALID_ARGUMENT);
    tag = *mPos++;
    // Multi-byte tags do not occur in certificates.
    VerifyOrReturnError((tag & 0x1F) != 0x1F, CHIP_ERROR_INVALID_ARGUMENT);
    size_t len = *mPos++;
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        // DER: the shortest length form, and lengths of at most two bytes here.
        VerifyOrReturnError(n >= 1 && n <= 2 && static_cast<size_t>(mEnd - mPos) >= n,
                            CHIP_ERROR_INVALID_ARGUMENT);
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | *mPos++;
        // Rejects 81 7F, which fits the short form, and 82 00 FF, which fits one length byte.
        VerifyOrReturnError(len >= 0x80 && (n == 1 || len > 0xFF), CHIP_ERROR_INVALID_ARGUMENT);
    }
    VerifyOrReturnError(static_cast<size_t>(mEnd - mPos) >= len, CHIP_ERROR_INVALID_ARGUMENT);
    value = ByteSpan(mPos, len);
    mPos += len;
    if (whole != nullptr)
        *whole = ByteSpan(start, static_cast<size_t>(mPos - start));
    return CHIP_NO_ERROR;
}

bool DerReader::PeekTag(uint8_t& tag) const {
    if (mPos == nullptr || mPos >= mEnd)
        return false;
    tag = *mPos;
    return true;
}

// A mismatched element is already consumed when this fails; use PeekTag for optional elements.
CHIP_ERROR DerReader::Expect(uint8_t tag, ByteSpan& value) {
    uint8_t t = 0;
    ReturnErrorOnFailure(Next(t, value));
    VerifyOrReturnError(t == tag, CHIP_ERROR_WRONG_TLV_TYPE);
    return CHIP_NO_ERROR;
}

// This reader moves past the whole element, while inner is confined to its content.
CHIP_ERROR DerReader::Enter(uint8_t tag, DerReader& inner) {
    ByteSpan value;
    ReturnErrorOnFailure(Expect(tag, value));
    inner = DerReader(value);
    return CHIP_NO_ERROR;
}

}  // namespace chip::ASN1

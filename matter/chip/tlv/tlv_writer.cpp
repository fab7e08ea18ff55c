/*
 * Encodes TLV elements into a caller's fixed buffer. The Put methods choose an element type and
 * value width and go through WriteElement to WriteHead, which checks the tag rules and the space
 * for the whole element before the first byte is stored, so a failed Put leaves the output
 * unchanged. StartContainer sets a byte aside for the end marker that EndContainer writes.
 * Containers close innermost first, each with the outer type its start returned, before Finalize
 * succeeds.
 */
#include <cstring>

#include "chip/support/bytes.h"
#include "chip/tlv/tlv.h"

namespace chip::TLV {

namespace {

constexpr uint8_t kElemEndOfContainer = 0x18;

// Added to a base element type: a 2-byte unsigned integer becomes 0x04 + 1 = 0x05.
uint8_t SizeCode(uint8_t size) {
    return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
}

// Also used for string lengths: 255 takes one byte, 256 takes two and 65536 takes four.
uint8_t UnsignedWidth(uint64_t v) {
    return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
}

// The sign bit must fit too, so 127 takes one byte but 200 takes two.
uint8_t SignedWidth(int64_t v) {
    if (v >= INT8_MIN && v <= INT8_MAX)
        return 1;
    if (v >= INT16_MIN && v <= INT16_MAX)
        return 2;
    if (v >= INT32_MIN && v <= INT32_MAX)
        return 4;
    return 8;
}

}  // namespace

// Drops open containers and reservations but keeps ImplicitProfileId.
void TLVWriter::Init(uint8_t* buf, size_t len) {
    mBuf = buf;
    mCapacity = buf == nullptr ? 0 : len;
    mReserved = 0;
    mLen = 0;
    mContainerType = kTLVType_NotSpecified;
    mDepth = 0;
}

// extra is the number of bytes the caller will store after the head; they are checked for space
// here but not written.
CHIP_ERROR TLVWriter::WriteHead(Tag tag, uint8_t elemType, uint64_t lenOrVal, uint8_t lenOrValSize,
                                size_t extra) {
    VerifyOrReturnError(mBuf != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // Arrays hold anonymous elements, structures tagged ones, and context tags need a
    // structure or list around them.
    if (mContainerType == kTLVType_Array && !tag.IsAnonymous())
        return CHIP_ERROR_INVALID_TLV_TAG;
    if (mContainerType == kTLVType_Structure && tag.IsAnonymous()) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }
    if (tag.IsContext() && mContainerType != kTLVType_Structure &&
        mContainerType != kTLVType_List) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }

    // Room for the control byte, the longest tag and a full 8-byte value.
    uint8_t head[1 + 8 + 8];
    size_t n = 1;
    uint8_t control;
    if (tag.IsAnonymous()) {
        control = 0;
    } else if (tag.IsContext()) {
        control = 1;
        head[n++] = static_cast<uint8_t>(tag.Number());
    } else {
        const bool shortNum = tag.Number() <= 0xFFFF;
        if (tag.ProfileId() == kCommonProfileId) {
            control = shortNum ? 2 : 3;
        } else if (ImplicitProfileId != kProfileIdNotSpecified &&
                   tag.ProfileId() == ImplicitProfileId) {
            // This form leaves the profile out, so a reader needs the same ImplicitProfileId to
            // accept the tag.
            control = shortNum ? 4 : 5;
        } else {
            control = shortNum ? 6 : 7;
            // Vendor half first, as the reader expects: 0xFFF10001 is stored as F1 FF 01 00.
            Encoding::LittleEndian::Put16(head + n, static_cast<uint16_t>(tag.ProfileId() >> 16));
            Encoding::LittleEndian::Put16(head + n + 2, static_cast<uint16_t>(tag.ProfileId()));
            n += 4;
        }
        if (shortNum) {
            Encoding::LittleEndian::Put16(head + n, static_cast<uint16_t>(tag.Number()));
            n += 2;
        } else {
            Encoding::LittleEndian::Put32(head + n, tag.Number());
            n += 4;
        }
    }
    head[0] = static_cast<uint8_t>((control << 5) | elemType);
    // Stores all eight bytes but counts only lenOrValSize of them. Little-endian order puts the
    // low bytes first, so -2 with size 1 keeps just FE.
    Encoding::LittleEndian::Put64(head + n, lenOrVal);
    n += lenOrValSize;

    // Two steps avoid overflow in n + extra. With 10 bytes free and a head of 3, an extra of 7
    // fits and 8 does not.
    if (n > GetRemainingFreeLength() || extra > GetRemainingFreeLength() - n) {
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(mBuf + mLen, head, n);
    mLen += n;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::WriteElement(Tag tag, uint8_t elemType, uint64_t lenOrVal,
                                   uint8_t lenOrValSize, const uint8_t* data, size_t dataLen) {
    ReturnErrorOnFailure(WriteHead(tag, elemType, lenOrVal, lenOrValSize, dataLen));
    // WriteHead has already counted dataLen, so the copy fits. The test keeps a null data pointer
    // away from memcpy.
    if (dataLen > 0) {
        memcpy(mBuf + mLen, data, dataLen);
        mLen += dataLen;
    }
    return CHIP_NO_ERROR;
}

// In a structure, -2 with context tag 1 comes out as 20 01 FE: control byte, tag number, value.
CHIP_ERROR TLVWriter::PutSigned(Tag tag, int64_t v) {
    const uint8_t w = SignedWidth(v);
    return WriteElement(tag, static_cast<uint8_t>(kTLVType_SignedInteger + SizeCode(w)),
                        static_cast<uint64_t>(v), w, nullptr, 0);
}

CHIP_ERROR TLVWriter::PutUnsigned(Tag tag, uint64_t v) {
    const uint8_t w = UnsignedWidth(v);
    return WriteElement(tag, static_cast<uint8_t>(kTLVType_UnsignedInteger + SizeCode(w)), v, w,
                        nullptr, 0);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool v) {
    return WriteElement(tag, v ? 0x09 : 0x08, 0, 0, nullptr, 0);
}

CHIP_ERROR TLVWriter::Put(Tag tag, float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return WriteElement(tag, 0x0A, bits, 4, nullptr, 0);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return WriteElement(tag, 0x0B, bits, 8, nullptr, 0);
}

// An empty string is still written, as a one-byte length of zero; data may then be null.
CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, size_t len) {
    VerifyOrReturnError(data != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t w = UnsignedWidth(len);
    return WriteElement(tag, static_cast<uint8_t>(kTLVType_ByteString + SizeCode(w)), len, w, data,
                        len);
}

// The text ends at its first zero byte; use the overload with a length for text that contains one.
CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
    VerifyOrReturnError(text != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    return PutString(tag, text, strlen(text));
}

// The text must already be well-formed UTF-8, since TLVReader::Get(CharSpan) refuses anything
// else.
CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, size_t len) {
    VerifyOrReturnError(text != nullptr || len == 0, CHIP_ERROR_INVALID_ARGUMENT);
    const uint8_t w = UnsignedWidth(len);
    return WriteElement(tag, static_cast<uint8_t>(kTLVType_UTF8String + SizeCode(w)), len, w,
                        reinterpret_cast<const uint8_t*>(text), len);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
    return WriteElement(tag, 0x14, 0, 0, nullptr, 0);
}

CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outerType) {
    VerifyOrReturnError(TLVTypeIsContainer(type), CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mDepth < kMaxContainerDepth, CHIP_ERROR_INVALID_TLV_ELEMENT);
    // The end marker is reserved with the head, so an open container can always be closed.
    ReturnErrorOnFailure(WriteHead(tag, static_cast<uint8_t>(type), 0, 0, 1));
    // WriteHead was asked for one extra byte, so this byte is known to be free.
    mReserved += 1;
    outerType = mContainerType;
    mContainerType = type;
    ++mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outerType) {
    VerifyOrReturnError(mDepth > 0 && TLVTypeIsContainer(mContainerType),
                        CHIP_ERROR_INCORRECT_STATE);
    // Releases the byte StartContainer set aside and fills it at once, so no space check is
    // needed.
    mReserved -= 1;
    mBuf[mLen++] = kElemEndOfContainer;
    mContainerType = outerType;
    --mDepth;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::CopyElement(const TLVReader& reader) {
    return CopyElement(reader.GetTag(), reader);
}

// Replaces only the control byte and tag; the value, contents and end marker are copied as they
// stand. 25 01 2C 01 (context tag 1, value 300) copied with an anonymous tag becomes 05 2C 01.
// Implicit tags inside a copied container still depend on the source's profile.
CHIP_ERROR TLVWriter::CopyElement(Tag tag, const TLVReader& reader) {
    ByteSpan encoding;
    ReturnErrorOnFailure(reader.GetElementEncoding(encoding));
    // Re-parse the source head to find where its tag ends, then write the new tag in its place.
    const uint8_t control = encoding[0] >> 5;
    static constexpr uint8_t kTagSizes[8] = {0, 1, 2, 4, 2, 4, 6, 8};
    const size_t tagSize = kTagSizes[control];
    const uint8_t elemType = encoding[0] & 0x1F;
    const ByteSpan rest = encoding.SubSpan(1 + tagSize);
    // A value size of 0 makes WriteHead stop after the tag, because rest already begins with the
    // value or length bytes.
    ReturnErrorOnFailure(WriteHead(tag, elemType, 0, 0, rest.size()));
    if (!rest.empty()) {
        memcpy(mBuf + mLen, rest.data(), rest.size());
        mLen += rest.size();
    }
    return CHIP_NO_ERROR;
}

// Held-back bytes count as used for every write, so release them with UnreserveBuffer before
// writing the closing elements.
CHIP_ERROR TLVWriter::ReserveBuffer(size_t len) {
    VerifyOrReturnError(len <= GetRemainingFreeLength(), CHIP_ERROR_NO_MEMORY);
    mReserved += len;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::UnreserveBuffer(size_t len) {
    // Container end markers stay reserved; only what ReserveBuffer added can be given back.
    VerifyOrReturnError(len + mDepth <= mReserved, CHIP_ERROR_INCORRECT_STATE);
    // With two containers open and 10 bytes held back, mReserved is 12: giving back 10 passes the
    // check and 11 fails.
    mReserved -= len;
    return CHIP_NO_ERROR;
}

// Writes nothing; bytes still held back by ReserveBuffer do not make it fail.
CHIP_ERROR TLVWriter::Finalize() {
    VerifyOrReturnError(mDepth == 0, CHIP_ERROR_TLV_CONTAINER_OPEN);
    return CHIP_NO_ERROR;
}

}  // namespace chip::TLV

/*
 * Decodes TLV elements one at a time from a caller's buffer. ParseHead decodes and bounds-checks
 * the element at an offset without changing the reader; Next stores the result in the members, and
 * the getters read it from there. While the current element is a container, mPos rests on its
 * first content byte, so moving on means either EnterContainer or a walk over the contents by
 * SkipContents. Each EnterContainer is paired with an ExitContainer that gets the same outer type
 * back.
 */
#include <cstring>

#include "chip/support/bytes.h"
#include "chip/tlv/tlv.h"

namespace chip::TLV {

namespace {

constexpr uint8_t kElemEndOfContainer = 0x18;
// Tag length in bytes, indexed by the top three bits of the control byte. Forms 6 and 7 are four
// profile bytes plus a 2- or 4-byte number.
constexpr uint8_t kTagSizes[8] = {0, 1, 2, 4, 2, 4, 6, 8};

// Little-endian: bytes 34 12 give 0x1234. n must not exceed 8, and n = 0 gives 0, which elements
// without value bytes rely on.
uint64_t ReadLE(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Decodes each sequence to its code point and then checks the range. C0 80 decodes to 0, below the
// two-byte minimum of 0x80, so it fails; E2 82 AC decodes to 0x20AC and passes. Empty input is
// valid.
bool IsValidUtf8(const uint8_t* s, size_t len) {
    size_t i = 0;
    while (i < len) {
        const uint8_t c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i < len holds here, so the subtraction cannot wrap; a sequence cut off by the end of the
        // string fails.
        if (extra > len - i - 1)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

// Result of ParseHead, kept apart from the members so that nested elements can be parsed without
// disturbing the current one. The end flag tells a real end marker from the end of the data, as
// both return END_OF_TLV.
struct TLVReader::Head {
    uint8_t control;
    TLVType type;
    Tag tag;
    uint64_t value;      // integer/float bits or string length
    size_t valueOffset;  // where a string's bytes begin
    size_t next;         // after the element (a container: its first content byte)
    bool end;            // an end-of-container marker (not consumed)
};

// ImplicitProfileId keeps its value across Init. ClearElement runs last because it copies mPos
// into the element offsets.
void TLVReader::Init(const uint8_t* data, size_t len) {
    mBuf = data;
    mLen = data == nullptr ? 0 : len;
    mPos = 0;
    mDepth = 0;
    mContainerType = kTLVType_NotSpecified;
    ClearElement();
}

// With the type unspecified there is no current element: the typed getters report WRONG_TLV_TYPE,
// and EnterContainer, Skip and GetElementEncoding report INCORRECT_STATE.
void TLVReader::ClearElement() {
    mElemType = kTLVType_NotSpecified;
    mElemTag = Tag();
    mElemCtrl = 0;
    mValue = 0;
    mValueOffset = mPos;
    mElemStart = mPos;
}

// The tag rules follow the container argument and not mContainerType, so SkipContents can apply
// them at deeper levels.
CHIP_ERROR TLVReader::ParseHead(size_t pos, TLVType container, Head& head) const {
    // Running out of data is a normal end only at top level; inside a container it means the end
    // marker is absent.
    if (pos >= mLen) {
        return container == kTLVType_NotSpecified ? CHIP_ERROR_END_OF_TLV : CHIP_ERROR_TLV_UNDERRUN;
    }
    head.control = mBuf[pos];
    const uint8_t elemType = head.control & 0x1F;
    const uint8_t tagControl = head.control >> 5;
    head.end = false;

    if (elemType == kElemEndOfContainer) {
        // An end marker carries no tag and only closes an open container.
        if (tagControl != 0 || container == kTLVType_NotSpecified) {
            return CHIP_ERROR_INVALID_TLV_ELEMENT;
        }
        head.end = true;
        // Points at the marker itself, so repeated calls to Next keep returning END_OF_TLV until
        // ExitContainer steps over it.
        head.next = pos;
        return CHIP_ERROR_END_OF_TLV;
    }
    if (elemType > kElemEndOfContainer)
        return CHIP_ERROR_INVALID_TLV_ELEMENT;

    size_t p = pos + 1;
    const size_t tagSize = kTagSizes[tagControl];
    // p never exceeds mLen, so the remaining length cannot wrap. The later size checks compare
    // against what remains in the same way, rather than adding to p.
    VerifyOrReturnError(tagSize <= mLen - p, CHIP_ERROR_TLV_UNDERRUN);
    const uint8_t* t = mBuf + p;
    switch (tagControl) {
        case 0:
            head.tag = AnonymousTag();
            break;
        case 1:
            head.tag = ContextTag(t[0]);
            break;
        case 2:
        case 3:
            head.tag = CommonTag(static_cast<uint32_t>(ReadLE(t, tagSize)));
            break;
        case 4:
        case 5:
            // These forms carry only the tag number, so the profile must be set on the reader
            // beforehand.
            VerifyOrReturnError(ImplicitProfileId != kProfileIdNotSpecified,
                                CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG);
            head.tag = ProfileTag(ImplicitProfileId, static_cast<uint32_t>(ReadLE(t, tagSize)));
            break;
        default: {
            // The vendor half comes first, each half little-endian: F1 FF 01 00 gives profile
            // 0xFFF10001.
            const uint32_t profile =
                (static_cast<uint32_t>(Encoding::LittleEndian::Get16(t)) << 16) |
                Encoding::LittleEndian::Get16(t + 2);
            head.tag = ProfileTag(profile, static_cast<uint32_t>(ReadLE(t + 4, tagSize - 4)));
            break;
        }
    }
    p += tagSize;

    // Array elements are anonymous and structure members tagged, while lists take either. Context
    // tags need a structure or list around them, so they fail at top level.
    if (container == kTLVType_Array && !head.tag.IsAnonymous())
        return CHIP_ERROR_INVALID_TLV_TAG;
    if (container == kTLVType_Structure && head.tag.IsAnonymous()) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }
    if (head.tag.IsContext() && container != kTLVType_Structure && container != kTLVType_List) {
        return CHIP_ERROR_INVALID_TLV_TAG;
    }

    size_t valueSize = 0;
    bool isString = false;
    // The low two bits of the type select a width of 1, 2, 4 or 8 bytes: 0x05 is an unsigned
    // integer in 2 bytes. For strings the same bits give the width of the length field, so 0x0D is
    // a UTF-8 string with a 2-byte length.
    if (elemType <= 0x07) {
        head.type = elemType < 0x04 ? kTLVType_SignedInteger : kTLVType_UnsignedInteger;
        valueSize = size_t{1} << (elemType & 0x03);
    } else if (elemType <= 0x09) {
        head.type = kTLVType_Boolean;
    } else if (elemType <= 0x0B) {
        head.type = kTLVType_FloatingPointNumber;
        valueSize = elemType == 0x0A ? 4 : 8;
    } else if (elemType <= 0x13) {
        head.type = elemType < 0x10 ? kTLVType_UTF8String : kTLVType_ByteString;
        valueSize = size_t{1} << (elemType & 0x03);
        isString = true;
    } else {
        // Only 0x14 to 0x17 get here, and these equal the TLVType values for null and the
        // containers.
        head.type = static_cast<TLVType>(elemType);
    }
    VerifyOrReturnError(valueSize <= mLen - p, CHIP_ERROR_TLV_UNDERRUN);
    head.value = ReadLE(mBuf + p, valueSize);
    // A boolean has no value bytes; the element type itself holds the value.
    if (head.type == kTLVType_Boolean)
        head.value = elemType == 0x09;
    if (head.type == kTLVType_SignedInteger && valueSize < 8) {
        // Sign-extend to 64 bits.
        const uint64_t sign = uint64_t{1} << (valueSize * 8 - 1);
        // For the byte 0xFE the sign bit is 0x80: the XOR gives 0x7E, and subtracting 0x80 wraps
        // to the 64-bit pattern of -2. 0x05 becomes 0x85 and then 5 again.
        head.value = (head.value ^ sign) - sign;
    }
    p += valueSize;
    head.valueOffset = p;
    if (isString) {
        // Comparing in 64 bits before the cast keeps a huge length from being truncated to a small
        // size_t.
        VerifyOrReturnError(head.value <= mLen - p, CHIP_ERROR_TLV_UNDERRUN);
        p += static_cast<size_t>(head.value);
    }
    head.next = p;
    return CHIP_NO_ERROR;
}

// pos must be at the first content byte; on success it ends just past the matching end marker.
CHIP_ERROR TLVReader::SkipContents(TLVType type, size_t& pos) const {
    // Walks a container's contents without recursion: the nesting lives in a local stack, so
    // deep input costs no call stack, and the same tag rules apply to what is skipped.
    TLVType stack[kMaxContainerDepth];
    size_t depth = 0;
    stack[depth++] = type;
    while (depth > 0) {
        Head head{};
        const CHIP_ERROR err = ParseHead(pos, stack[depth - 1], head);
        if (err == CHIP_ERROR_END_OF_TLV && head.end) {
            pos = head.next + 1;
            --depth;
            continue;
        }
        ReturnErrorOnFailure(err);
        pos = head.next;
        if (TLVTypeIsContainer(head.type)) {
            // Counts the containers already entered as well as those in this walk: with three
            // entered, the local stack may grow to 21. The check also keeps the push below inside
            // the array.
            VerifyOrReturnError(depth + mDepth < kMaxContainerDepth,
                                CHIP_ERROR_INVALID_TLV_ELEMENT);
            stack[depth++] = head.type;
        }
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next() {
    VerifyOrReturnError(mBuf != nullptr, CHIP_ERROR_INCORRECT_STATE);
    // The contents must be passed while mElemType still says what kind of container they belong
    // to.
    if (TLVTypeIsContainer(mElemType)) {
        ReturnErrorOnFailure(SkipContents(mElemType, mPos));
    }
    Head head{};
    // Cleared before parsing, so an error or the end of the container leaves no stale element
    // behind.
    ClearElement();
    ReturnErrorOnFailure(ParseHead(mPos, mContainerType, head));
    mElemStart = mPos;
    mElemCtrl = head.control;
    mElemType = head.type;
    mElemTag = head.tag;
    mValue = head.value;
    mValueOffset = head.valueOffset;
    mPos = head.next;
    return CHIP_NO_ERROR;
}

// On a mismatch the reader has already moved, and the unexpected element stays current for GetTag
// and the getters. To try again from the old position, use a copy made before the call.
CHIP_ERROR TLVReader::Next(Tag expectedTag) {
    ReturnErrorOnFailure(Next());
    VerifyOrReturnError(mElemTag == expectedTag, CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
    return CHIP_NO_ERROR;
}

// The tag is checked first; a matching tag with another type gives WRONG_TLV_TYPE.
CHIP_ERROR TLVReader::Next(TLVType expectedType, Tag expectedTag) {
    ReturnErrorOnFailure(Next(expectedTag));
    VerifyOrReturnError(mElemType == expectedType, CHIP_ERROR_WRONG_TLV_TYPE);
    return CHIP_NO_ERROR;
}

// Does not step out of the container, so ExitContainer is still needed. At top level the end of
// the data counts as the end.
CHIP_ERROR TLVReader::VerifyEndOfContainer() {
    const CHIP_ERROR err = Next();
    if (err == CHIP_ERROR_END_OF_TLV)
        return CHIP_NO_ERROR;
    return err.IsSuccess() ? CHIP_ERROR_UNEXPECTED_TLV_ELEMENT : err;
}

size_t TLVReader::GetLength() const {
    if (mElemType == kTLVType_UTF8String || mElemType == kTLVType_ByteString) {
        return static_cast<size_t>(mValue);
    }
    return 0;
}

CHIP_ERROR TLVReader::Get(bool& v) const {
    VerifyOrReturnError(mElemType == kTLVType_Boolean, CHIP_ERROR_WRONG_TLV_TYPE);
    v = mValue != 0;
    return CHIP_NO_ERROR;
}

// v is written only when both checks pass. There is no conversion from signed elements, even for
// values that would fit.
CHIP_ERROR TLVReader::GetUnsigned(uint64_t& v, uint64_t max) const {
    VerifyOrReturnError(mElemType == kTLVType_UnsignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mValue <= max, CHIP_ERROR_INVALID_INTEGER_VALUE);
    v = mValue;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetSigned(int64_t& v, int64_t min, int64_t max) const {
    VerifyOrReturnError(mElemType == kTLVType_SignedInteger, CHIP_ERROR_WRONG_TLV_TYPE);
    // ParseHead has already sign-extended narrow values, so the cast yields the signed number at
    // any encoded width.
    const int64_t s = static_cast<int64_t>(mValue);
    VerifyOrReturnError(s >= min && s <= max, CHIP_ERROR_INVALID_INTEGER_VALUE);
    v = s;
    return CHIP_NO_ERROR;
}

// The limits match T, so the narrowing cast loses nothing. What counts is the value, not its
// encoded width: 5 stored in 8 bytes reads into a uint8_t, while 300 gives INVALID_INTEGER_VALUE.
#define CHIP_TLV_GET_UNSIGNED(T, MAX)              \
    CHIP_ERROR TLVReader::Get(T& v) const {        \
        uint64_t u;                                \
        ReturnErrorOnFailure(GetUnsigned(u, MAX)); \
        v = static_cast<T>(u);                     \
        return CHIP_NO_ERROR;                      \
    }
#define CHIP_TLV_GET_SIGNED(T, MIN, MAX)              \
    CHIP_ERROR TLVReader::Get(T& v) const {           \
        int64_t s;                                    \
        ReturnErrorOnFailure(GetSigned(s, MIN, MAX)); \
        v = static_cast<T>(s);                        \
        return CHIP_NO_ERROR;                         \
    }
CHIP_TLV_GET_UNSIGNED(uint8_t, UINT8_MAX)
CHIP_TLV_GET_UNSIGNED(uint16_t, UINT16_MAX)
CHIP_TLV_GET_UNSIGNED(uint32_t, UINT32_MAX)
CHIP_TLV_GET_UNSIGNED(uint64_t, UINT64_MAX)
CHIP_TLV_GET_SIGNED(int8_t, INT8_MIN, INT8_MAX)
CHIP_TLV_GET_SIGNED(int16_t, INT16_MIN, INT16_MAX)
CHIP_TLV_GET_SIGNED(int32_t, INT32_MIN, INT32_MAX)
CHIP_TLV_GET_SIGNED(int64_t, INT64_MIN, INT64_MAX)
#undef CHIP_TLV_GET_UNSIGNED
#undef CHIP_TLV_GET_SIGNED

CHIP_ERROR TLVReader::Get(float& v) const {
    // Accepts only the 4-byte form; an 8-byte value is refused rather than rounded.
    VerifyOrReturnError((mElemCtrl & 0x1F) == 0x0A && mElemType == kTLVType_FloatingPointNumber,
                        CHIP_ERROR_WRONG_TLV_TYPE);
    const uint32_t bits = static_cast<uint32_t>(mValue);
    memcpy(&v, &bits, sizeof(v));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(double& v) const {
    VerifyOrReturnError(mElemType == kTLVType_FloatingPointNumber, CHIP_ERROR_WRONG_TLV_TYPE);
    // A 4-byte value must be decoded as a float and widened, since its bits mean something else
    // when read as a double.
    if ((mElemCtrl & 0x1F) == 0x0A) {
        float f;
        ReturnErrorOnFailure(Get(f));
        v = f;
        return CHIP_NO_ERROR;
    }
    memcpy(&v, &mValue, sizeof(v));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(ByteSpan& v) const {
    VerifyOrReturnError(mElemType == kTLVType_ByteString, CHIP_ERROR_WRONG_TLV_TYPE);
    v = ByteSpan(mBuf + mValueOffset, static_cast<size_t>(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& v) const {
    VerifyOrReturnError(mElemType == kTLVType_UTF8String, CHIP_ERROR_WRONG_TLV_TYPE);
    // UTF-8 is checked here and not in Next, so a malformed string can still be skipped, or copied
    // raw with GetBytes.
    VerifyOrReturnError(IsValidUtf8(mBuf + mValueOffset, static_cast<size_t>(mValue)),
                        CHIP_ERROR_INVALID_UTF8);
    v = CharSpan(reinterpret_cast<const char*>(mBuf + mValueOffset), static_cast<size_t>(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetBytes(uint8_t* buf, size_t bufSize) const {
    VerifyOrReturnError(mElemType == kTLVType_ByteString || mElemType == kTLVType_UTF8String,
                        CHIP_ERROR_WRONG_TLV_TYPE);
    VerifyOrReturnError(mValue <= bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    // A zero-length value never touches buf, which may then be null. The number of bytes copied
    // comes from GetLength.
    if (mValue > 0)
        memcpy(buf, mBuf + mValueOffset, static_cast<size_t>(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetString(char* buf, size_t bufSize) const {
    CharSpan text;
    ReturnErrorOnFailure(Get(text));
    // The strict comparison leaves room for the terminator: five bytes of text need a buffer of
    // six.
    VerifyOrReturnError(buf != nullptr && text.size() < bufSize, CHIP_ERROR_BUFFER_TOO_SMALL);
    if (!text.empty())
        memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return CHIP_NO_ERROR;
}

// mPos is already at the first content byte, so only the state changes. The caller keeps outerType
// for the matching ExitContainer.
CHIP_ERROR TLVReader::EnterContainer(TLVType& outerType) {
    VerifyOrReturnError(TLVTypeIsContainer(mElemType), CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(mDepth < kMaxContainerDepth, CHIP_ERROR_INVALID_TLV_ELEMENT);
    outerType = mContainerType;
    mStack[mDepth++] = mElemType;
    mContainerType = mElemType;
    // Otherwise the following Next would take the container as still current and skip all its
    // contents.
    ClearElement();
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::ExitContainer(TLVType outerType) {
    VerifyOrReturnError(mDepth > 0, CHIP_ERROR_INCORRECT_STATE);
    // A current child that was not entered must be passed first, or its end marker would be taken
    // for this container's.
    if (TLVTypeIsContainer(mElemType)) {
        ReturnErrorOnFailure(SkipContents(mElemType, mPos));
    }
    // Skip the rest of this container's elements up to its end marker.
    for (;;) {
        Head head{};
        const CHIP_ERROR err = ParseHead(mPos, mContainerType, head);
        if (err == CHIP_ERROR_END_OF_TLV && head.end) {
            mPos = head.next + 1;
            break;
        }
        ReturnErrorOnFailure(err);
        mPos = head.next;
        if (TLVTypeIsContainer(head.type)) {
            ReturnErrorOnFailure(SkipContents(head.type, mPos));
        }
    }
    --mDepth;
    // Sets the tag rules and the meaning of end of data for what follows, so it must be the value
    // EnterContainer gave.
    mContainerType = outerType;
    ClearElement();
    return CHIP_NO_ERROR;
}

// For a non-container mPos is already past the element, so clearing is enough. The following
// element becomes current only with Next.
CHIP_ERROR TLVReader::Skip() {
    VerifyOrReturnError(mElemType != kTLVType_NotSpecified, CHIP_ERROR_INCORRECT_STATE);
    if (TLVTypeIsContainer(mElemType)) {
        ReturnErrorOnFailure(SkipContents(mElemType, mPos));
    }
    ClearElement();
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetElementEncoding(ByteSpan& encoding) const {
    VerifyOrReturnError(mElemType != kTLVType_NotSpecified, CHIP_ERROR_INCORRECT_STATE);
    // The walk advances this local copy, so the reader stays on the element.
    size_t end = mPos;
    if (TLVTypeIsContainer(mElemType)) {
        ReturnErrorOnFailure(SkipContents(mElemType, end));
    }
    encoding = ByteSpan(mBuf + mElemStart, end - mElemStart);
    return CHIP_NO_ERROR;
}

}  // namespace chip::TLV

// Matter TLV: a bounded writer and a strict, bounded reader over caller-owned buffers. Neither
// allocates; both are copyable, so a copy is a checkpoint to roll back to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip::TLV {

enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

inline constexpr bool TLVTypeIsContainer(TLVType t) {
    return t == kTLVType_Structure || t == kTLVType_Array || t == kTLVType_List;
}

inline constexpr uint32_t kProfileIdNotSpecified = 0xFFFFFFFF;
inline constexpr uint32_t kCommonProfileId = 0;
// Deepest container nesting the reader accepts and the writer produces.
inline constexpr uint8_t kMaxContainerDepth = 24;

// A tag: anonymous, context-specific (0..255) or profile-qualified (32-bit profile id =
// vendor id << 16 | profile number; 0 is the common profile) with a 32-bit number.
class Tag {
  public:
    constexpr Tag() = default;
    constexpr bool operator==(const Tag&) const = default;

    constexpr bool IsAnonymous() const { return mKind == Kind::kAnonymous; }
    constexpr bool IsContext() const { return mKind == Kind::kContext; }
    constexpr bool IsProfile() const { return mKind == Kind::kProfile; }
    constexpr uint32_t ProfileId() const { return mProfile; }
    constexpr uint32_t Number() const { return mNumber; }

    static constexpr Tag Anonymous() { return Tag(); }
    static constexpr Tag Context(uint8_t n) { return Tag(Kind::kContext, 0, n); }
    static constexpr Tag Profile(uint32_t profileId, uint32_t n) {
        return Tag(Kind::kProfile, profileId, n);
    }

  private:
    enum class Kind : uint8_t { kAnonymous, kContext, kProfile };
    constexpr Tag(Kind k, uint32_t p, uint32_t n) : mKind(k), mProfile(p), mNumber(n) {}
    Kind mKind = Kind::kAnonymous;
    uint32_t mProfile = 0;
    uint32_t mNumber = 0;
};

inline constexpr Tag AnonymousTag() {
    return Tag::Anonymous();
}
inline constexpr Tag ContextTag(uint8_t n) {
    return Tag::Context(n);
}
inline constexpr Tag CommonTag(uint32_t n) {
    return Tag::Profile(kCommonProfileId, n);
}
inline constexpr Tag ProfileTag(uint32_t profileId, uint32_t n) {
    return Tag::Profile(profileId, n);
}
inline constexpr Tag ProfileTag(uint16_t vendorId, uint16_t profileNum, uint32_t n) {
    return Tag::Profile((static_cast<uint32_t>(vendorId) << 16) | profileNum, n);
}
inline constexpr bool IsContextTag(Tag t) {
    return t.IsContext();
}
inline constexpr uint32_t TagNumFromTag(Tag t) {
    return t.Number();
}

class TLVReader;

class TLVWriter {
  public:
    // Not thread-safe; the buffer must outlive the writer.
    void Init(uint8_t* buf, size_t len);
    void Init(MutableByteSpan span) { Init(span.data(), span.size()); }

    // Profile id that is written with the short implicit-profile tag forms.
    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

    // Integers take the shortest encoding that holds the value.
    CHIP_ERROR Put(Tag tag, int8_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int16_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int32_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int64_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint8_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint16_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint32_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint64_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, bool v) { return PutBoolean(tag, v); }
    CHIP_ERROR Put(Tag tag, float v);
    CHIP_ERROR Put(Tag tag, double v);
    CHIP_ERROR Put(Tag tag, ByteSpan v) { return PutBytes(tag, v.data(), v.size()); }
    CHIP_ERROR Put(Tag tag, CharSpan v) { return PutString(tag, v.data(), v.size()); }
    CHIP_ERROR PutSigned(Tag tag, int64_t v);
    CHIP_ERROR PutUnsigned(Tag tag, uint64_t v);
    CHIP_ERROR PutBoolean(Tag tag, bool v);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, size_t len);
    CHIP_ERROR PutString(Tag tag, const char* text);
    CHIP_ERROR PutString(Tag tag, const char* text, size_t len);
    CHIP_ERROR PutNull(Tag tag);

    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outerType);
    CHIP_ERROR EndContainer(TLVType outerType);

    // Copies the reader's current element (a whole container included), with its own tag or
    // with the given one.
    CHIP_ERROR CopyElement(const TLVReader& reader);
    CHIP_ERROR CopyElement(Tag tag, const TLVReader& reader);

    // Holds back bytes at the end of the buffer (for closing elements written later).
    CHIP_ERROR ReserveBuffer(size_t len);
    CHIP_ERROR UnreserveBuffer(size_t len);

    // Fails while a container is open.
    CHIP_ERROR Finalize();

    size_t GetLengthWritten() const { return mLen; }
    size_t GetRemainingFreeLength() const { return mCapacity - mReserved - mLen; }
    TLVType GetContainerType() const { return mContainerType; }

  private:
    CHIP_ERROR WriteHead(Tag tag, uint8_t elemType, uint64_t lenOrVal, uint8_t lenOrValSize,
                         size_t extra);
    CHIP_ERROR WriteElement(Tag tag, uint8_t elemType, uint64_t lenOrVal, uint8_t lenOrValSize,
                            const uint8_t* data, size_t dataLen);

    uint8_t* mBuf = nullptr;
    size_t mCapacity = 0;
    size_t mReserved = 0;
    size_t mLen = 0;
    TLVType mContainerType = kTLVType_NotSpecified;
    uint8_t mDepth = 0;
};

class TLVReader {
  public:
    // Not thread-safe; the buffer must outlive the reader and every span it hands out.
    void Init(const uint8_t* data, size_t len);
    void Init(ByteSpan span) { Init(span.data(), span.size()); }

    // Profile id assumed for implicit-profile tags; left unspecified they are an error.
    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

    // Moves to the next element of the current container (skipping the current one whole).
    // END_OF_TLV at the container's end or, at top level, at the end of the data.
    CHIP_ERROR Next();
    // As Next, then UNEXPECTED_TLV_ELEMENT if the tag (and type) differ.
    CHIP_ERROR Next(Tag expectedTag);
    CHIP_ERROR Next(TLVType expectedType, Tag expectedTag);
    // As Next, then UNEXPECTED_TLV_ELEMENT unless it is the end of the container.
    CHIP_ERROR VerifyEndOfContainer();

    TLVType GetType() const { return mElemType; }
    Tag GetTag() const { return mElemTag; }
    // Bytes of a string's value; 0 for other elements.
    size_t GetLength() const;
    TLVType GetContainerType() const { return mContainerType; }

    // Type mismatch: WRONG_TLV_TYPE; value outside the target's range: INVALID_INTEGER_VALUE.
    CHIP_ERROR Get(bool& v) const;
    CHIP_ERROR Get(int8_t& v) const;
    CHIP_ERROR Get(int16_t& v) const;
    CHIP_ERROR Get(int32_t& v) const;
    CHIP_ERROR Get(int64_t& v) const;
    CHIP_ERROR Get(uint8_t& v) const;
    CHIP_ERROR Get(uint16_t& v) const;
    CHIP_ERROR Get(uint32_t& v) const;
    CHIP_ERROR Get(uint64_t& v) const;
    CHIP_ERROR Get(float& v) const;
    CHIP_ERROR Get(double& v) const;
    // Views into the reader's buffer. UTF-8 strings are checked for well-formed UTF-8.
    CHIP_ERROR Get(ByteSpan& v) const;
    CHIP_ERROR Get(CharSpan& v) const;
    CHIP_ERROR GetBytes(uint8_t* buf, size_t bufSize) const;
    // Copies with a terminator; BUFFER_TOO_SMALL unless len + 1 fits.
    CHIP_ERROR GetString(char* buf, size_t bufSize) const;
    bool IsNull() const { return mElemType == kTLVType_Null; }

    CHIP_ERROR EnterContainer(TLVType& outerType);
    // Skips what is left of the container and steps out of it.
    CHIP_ERROR ExitContainer(TLVType outerType);
    CHIP_ERROR Skip();

    // The current element's whole encoding (head, value, contents and end of a container).
    CHIP_ERROR GetElementEncoding(ByteSpan& encoding) const;
    size_t GetLengthRead() const { return mPos; }
    size_t GetRemainingLength() const { return mLen - mPos; }
    const uint8_t* GetReadPoint() const { return mBuf + mPos; }

  private:
    struct Head;
    CHIP_ERROR ParseHead(size_t pos, TLVType container, Head& head) const;
    CHIP_ERROR SkipContents(TLVType type, size_t& pos) const;
    CHIP_ERROR GetUnsigned(uint64_t& v, uint64_t max) const;
    CHIP_ERROR GetSigned(int64_t& v, int64_t min, int64_t max) const;
    void ClearElement();

    const uint8_t* mBuf = nullptr;
    size_t mLen = 0;
    size_t mPos = 0;          // next byte to parse; content start while on a container
    size_t mElemStart = 0;    // offset of the current element's control byte
    size_t mValueOffset = 0;  // offset of the value bytes of the current element
    uint64_t mValue = 0;      // integer/float bits, or a string's length
    TLVType mElemType = kTLVType_NotSpecified;
    uint8_t mElemCtrl = 0;
    Tag mElemTag;
    TLVType mContainerType = kTLVType_NotSpecified;
    uint8_t mDepth = 0;
    // Types of the containers entered, innermost last.
    TLVType mStack[kMaxContainerDepth] = {};
};

}  // namespace chip::TLV

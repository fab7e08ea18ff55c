// A small DER writer: constructed elements get their minimal length when they are closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"

namespace chip::ASN1 {

inline constexpr uint8_t kTagBoolean = 0x01;
inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagBitString = 0x03;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagOid = 0x06;
inline constexpr uint8_t kTagUtf8String = 0x0C;
inline constexpr uint8_t kTagPrintableString = 0x13;
inline constexpr uint8_t kTagIA5String = 0x16;
inline constexpr uint8_t kTagUtcTime = 0x17;
inline constexpr uint8_t kTagGeneralizedTime = 0x18;
inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagSet = 0x31;
inline constexpr uint8_t kTagContext0 = 0xA0;
inline constexpr uint8_t kTagContext3 = 0xA3;

class DerWriter {
  public:
    static constexpr size_t kMaxDepth = 10;

    DerWriter(uint8_t* buf, size_t size) : mBuf(buf), mSize(buf ? size : 0) {}

    void StartConstructed(uint8_t tag);
    void EndConstructed();
    void PutElement(uint8_t tag, const uint8_t* value, size_t len);
    void PutElement(uint8_t tag, ByteSpan value) { PutElement(tag, value.data(), value.size()); }
    // A non-negative integer from big-endian magnitude bytes (leading zeros dropped, a zero
    // byte added when the top bit is set).
    void PutUnsignedInteger(ByteSpan magnitude);
    void PutSmallInteger(uint32_t v);
    void PutBoolean(bool v);
    // A bit string of whole bytes with no unused bits.
    void PutBitStringBytes(ByteSpan bytes);
    void PutRaw(const uint8_t* data, size_t len);

    CHIP_ERROR Status() const;
    size_t Length() const { return mPos; }

  private:
    void PutHead(uint8_t tag, size_t len);
    uint8_t* mBuf;
    size_t mSize;
    size_t mPos = 0;
    bool mOverflow = false;
    size_t mStack[kMaxDepth];
    size_t mDepth = 0;
};

// A cursor over DER input; every read checks bounds.
class DerReader {
  public:
    DerReader() = default;
    explicit DerReader(ByteSpan data) : mPos(data.data()), mEnd(data.data() + data.size()) {}

    // Reads one element with the given tag; its contents go to `value`.
    CHIP_ERROR Expect(uint8_t tag, ByteSpan& value);
    // Enters a constructed element.
    CHIP_ERROR Enter(uint8_t tag, DerReader& inner);
    // Next element of any tag.
    CHIP_ERROR Next(uint8_t& tag, ByteSpan& value, ByteSpan* whole = nullptr);
    bool PeekTag(uint8_t& tag) const;
    bool AtEnd() const { return mPos == mEnd; }

  private:
    const uint8_t* mPos = nullptr;
    const uint8_t* mEnd = nullptr;
};

}  // namespace chip::ASN1

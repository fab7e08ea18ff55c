// Little-endian field access and a bounded writer for wire formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chip/core/span.h"

namespace chip::Encoding::LittleEndian {

// Assembling from single bytes works at any alignment and on any host byte order: 34 12 in memory
// reads as 0x1234. The caller guarantees that enough bytes are there.
inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to int, where a shift by 24 could
    // reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes into a fixed buffer; once a write does not fit, every later one is dropped and Fit()
// turns false, so a caller checks once at the end. Needed() counts what would have been written.
class BufferWriter {
  public:
    // A null buffer gets size 0, so nothing is copied while Needed() still counts, which allows a
    // sizing pass.
    BufferWriter(uint8_t* buf, size_t size) : mBuf(buf), mSize(buf == nullptr ? 0 : size) {}
    explicit BufferWriter(MutableByteSpan span) : BufferWriter(span.data(), span.size()) {}

    BufferWriter& Put8(uint8_t v) { return Put(&v, 1); }
    BufferWriter& Put16(uint16_t v) {
        uint8_t b[2];
        // The qualified name is needed, since a plain Put16 would find this member function.
        LittleEndian::Put16(b, v);
        return Put(b, 2);
    }
    BufferWriter& Put32(uint32_t v) {
        uint8_t b[4];
        LittleEndian::Put32(b, v);
        return Put(b, 4);
    }
    BufferWriter& Put64(uint64_t v) {
        uint8_t b[8];
        LittleEndian::Put64(b, v);
        return Put(b, 8);
    }
    // Copies a field whole or not at all. With size 5, a Put32 followed by a Put16 copies four
    // bytes and leaves mNeeded at 6.
    BufferWriter& Put(const void* data, size_t len) {
        // The len test keeps memcpy away from the null pointer that an empty span may carry.
        if (len > 0 && mNeeded + len <= mSize)
            memcpy(mBuf + mNeeded, data, len);
        // Advances even when nothing was copied, which is what makes later non-empty writes fail
        // too.
        mNeeded += len;
        return *this;
    }

    bool Fit() const { return mNeeded <= mSize; }
    size_t Needed() const { return mNeeded; }
    // After an overflow this is the whole buffer size, not the number of bytes copied, so check
    // Fit() first.
    size_t WritePos() const { return Fit() ? mNeeded : mSize; }
    uint8_t* Buffer() const { return mBuf; }

  private:
    uint8_t* mBuf;
    size_t mSize;
    size_t mNeeded = 0;
};

// Reads from a fixed buffer; a read past the end fails and poisons the reader (IsSuccess false).
class Reader {
  public:
    // A null buffer reads as empty, so the first read of one or more bytes fails.
    Reader(const uint8_t* buf, size_t size) : mBuf(buf), mSize(buf == nullptr ? 0 : size) {}
    explicit Reader(ByteSpan span) : Reader(span.data(), span.size()) {}

    Reader& Read8(uint8_t* v) { return ReadLE(v, 1); }
    Reader& Read16(uint16_t* v) { return ReadLE(v, 2); }
    Reader& Read32(uint32_t* v) { return ReadLE(v, 4); }
    Reader& Read64(uint64_t* v) { return ReadLE(v, 8); }
    Reader& ReadBytes(uint8_t* dest, size_t len) {
        if (!Ensure(len))
            return *this;
        memcpy(dest, mBuf + mPos, len);
        mPos += len;
        return *this;
    }
    Reader& Skip(size_t len) {
        if (Ensure(len))
            mPos += len;
        return *this;
    }

    bool IsSuccess() const { return mOk; }
    size_t OctetsRead() const { return mPos; }
    size_t Remaining() const { return mSize - mPos; }
    const uint8_t* Cursor() const { return mBuf + mPos; }

  private:
    // mPos never exceeds mSize, so the subtraction cannot wrap, whereas mPos + len could for a
    // huge len. Once mOk is false even a read that would fit is refused, so a chain of reads needs
    // one check at its end.
    bool Ensure(size_t len) {
        if (!mOk || len > mSize - mPos) {
            mOk = false;
            return false;
        }
        return true;
    }
    // On failure *v keeps its old value, so callers initialise it or test IsSuccess() before using
    // it. len must not exceed 8, the size of the accumulator.
    template <typename T>
    Reader& ReadLE(T* v, size_t len) {
        if (!Ensure(len))
            return *this;
        uint64_t acc = 0;
        for (size_t i = 0; i < len; ++i)
            acc |= static_cast<uint64_t>(mBuf[mPos + i]) << (8 * i);
        *v = static_cast<T>(acc);
        mPos += len;
        return *this;
    }

    const uint8_t* mBuf;
    size_t mSize;
    size_t mPos = 0;
    bool mOk = true;
};

}  // namespace chip::Encoding::LittleEndian

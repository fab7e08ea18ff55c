// Message buffers: one heap block per message, room in front for headers added on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "chip/core/span.h"

namespace chip::System {

class PacketBuffer {
  public:
    // Largest message plus room for the headers in front of it.
    static constexpr size_t kBlockSize = 1280;
    static constexpr uint16_t kDefaultHeaderReserve = 64;

    uint8_t* Start() { return mData + mStart; }
    const uint8_t* Start() const { return mData + mStart; }
    size_t DataLength() const { return mLength; }
    // Bytes free after the data.
    size_t AvailableDataLength() const { return kBlockSize - mStart - mLength; }
    size_t ReservedSize() const { return mStart; }
    void SetDataLength(size_t len) { mLength = static_cast<uint16_t>(len); }
    // Drops len bytes from the front.
    void ConsumeHead(size_t len);
    // Grows the data to the front by len bytes (headers); false if the reserve is too small.
    bool Prepend(size_t len);
    ByteSpan Data() const { return ByteSpan(Start(), mLength); }
    MutableByteSpan Free() { return MutableByteSpan(Start() + mLength, AvailableDataLength()); }

  private:
    friend class PacketBufferHandle;
    uint16_t mStart = 0;
    uint16_t mLength = 0;
    uint8_t mData[kBlockSize];
};

// Sole owner of one buffer; null after a failed allocation or a move.
class PacketBufferHandle {
  public:
    PacketBufferHandle() = default;
    ~PacketBufferHandle() { Free(); }
    PacketBufferHandle(PacketBufferHandle&& other) noexcept : mBuf(other.mBuf) {
        other.mBuf = nullptr;
    }
    PacketBufferHandle& operator=(PacketBufferHandle&& other) noexcept {
        if (this != &other) {
            Free();
            mBuf = other.mBuf;
            other.mBuf = nullptr;
        }
        return *this;
    }
    PacketBufferHandle(const PacketBufferHandle&) = delete;
    PacketBufferHandle& operator=(const PacketBufferHandle&) = delete;

    // Null if the heap is exhausted or the sizes do not fit a block.
    static PacketBufferHandle New(size_t availableSize,
                                  uint16_t reserve = PacketBuffer::kDefaultHeaderReserve);
    static PacketBufferHandle NewWithData(const void* data, size_t len,
                                          uint16_t reserve = PacketBuffer::kDefaultHeaderReserve);
    PacketBufferHandle CloneData() const;
    // Buffers alive now and at most so far (the stack's only heap use); any thread.
    static size_t LiveCount();
    static size_t HighWaterCount();

    bool IsNull() const { return mBuf == nullptr; }
    PacketBuffer* operator->() const { return mBuf; }
    PacketBuffer* Get() const { return mBuf; }

  private:
    void Free();
    PacketBuffer* mBuf = nullptr;
};

}  // namespace chip::System

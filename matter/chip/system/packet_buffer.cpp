/*
 * Allocates, clones and frees the fixed-size blocks behind PacketBufferHandle, and moves the data
 * window within a block. Two atomic counters shared by all handles hold the number of live blocks
 * and its peak. New raises both as needed, and Free lowers only the live count.
 */
#include "chip/system/packet_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

namespace chip::System {

namespace {
std::atomic<size_t> gLive{0};
std::atomic<size_t> gHighWater{0};
}  // namespace

size_t PacketBufferHandle::LiveCount() {
    return gLive.load();
}

size_t PacketBufferHandle::HighWaterCount() {
    return gHighWater.load();
}

// Dropped bytes join the reserve, so Prepend can take them back; a len past the data empties the
// buffer.
void PacketBuffer::ConsumeHead(size_t len) {
    if (len > mLength)
        len = mLength;
    mStart = static_cast<uint16_t>(mStart + len);
    mLength = static_cast<uint16_t>(mLength - len);
}

bool PacketBuffer::Prepend(size_t len) {
    if (len > mStart)
        return false;
    mStart = static_cast<uint16_t>(mStart - len);
    mLength = static_cast<uint16_t>(mLength + len);
    return true;
}

PacketBufferHandle PacketBufferHandle::New(size_t availableSize, uint16_t reserve) {
    PacketBufferHandle h;
    // Testing reserve first keeps the subtraction from wrapping. With 64 reserved, up to 1216
    // bytes fit.
    if (reserve > PacketBuffer::kBlockSize || availableSize > PacketBuffer::kBlockSize - reserve) {
        return h;
    }
    h.mBuf = new (std::nothrow) PacketBuffer;
    if (h.mBuf != nullptr) {
        h.mBuf->mStart = reserve;
        h.mBuf->mLength = 0;
        const size_t live = gLive.fetch_add(1) + 1;
        size_t high = gHighWater.load();
        // A failed exchange reloads high, so the loop ends once the stored peak is at least live.
        while (live > high && !gHighWater.compare_exchange_weak(high, live)) {
        }
    }
    return h;
}

PacketBufferHandle PacketBufferHandle::NewWithData(const void* data, size_t len, uint16_t reserve) {
    PacketBufferHandle h = New(len, reserve);
    if (!h.IsNull() && len > 0) {
        memcpy(h->Start(), data, len);
        h->SetDataLength(len);
    }
    return h;
}

PacketBufferHandle PacketBufferHandle::CloneData() const {
    if (mBuf == nullptr)
        return PacketBufferHandle();
    return NewWithData(mBuf->Start(), mBuf->DataLength(), mBuf->mStart);
}

void PacketBufferHandle::Free() {
    if (mBuf != nullptr)
        gLive.fetch_sub(1);
    delete mBuf;
    mBuf = nullptr;
}

}  // namespace chip::System

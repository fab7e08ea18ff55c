#include "chip/system/packet_buffer.h"

#include <cstring>
#include <new>

namespace chip::System {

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
    if (reserve > PacketBuffer::kBlockSize || availableSize > PacketBuffer::kBlockSize - reserve) {
        return h;
    }
    h.mBuf = new (std::nothrow) PacketBuffer;
    if (h.mBuf != nullptr) {
        h.mBuf->mStart = reserve;
        h.mBuf->mLength = 0;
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
    delete mBuf;
    mBuf = nullptr;
}

}  // namespace chip::System

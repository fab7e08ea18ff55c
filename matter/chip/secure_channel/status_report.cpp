/*
 * Converts a StatusReport to and from its little-endian wire form: eight fixed bytes, then the
 * protocol data, which runs to the end of the message.
 */
#include "chip/secure_channel/status_report.h"

#include "chip/support/bytes.h"

namespace chip::SecureChannel {

System::PacketBufferHandle StatusReport::Encode() const {
    System::PacketBufferHandle buf =
        System::PacketBufferHandle::New(kFixedSize + protocolData.size());
    // A failed allocation is handed back as a null handle, so callers must test the result.
    if (buf.IsNull())
        return buf;
    Encoding::LittleEndian::BufferWriter w(buf->Start(), buf->AvailableDataLength());
    w.Put16(static_cast<uint16_t>(generalCode)).Put32(protocolId).Put16(protocolCode);
    w.Put(protocolData.data(), protocolData.size());
    buf->SetDataLength(w.WritePos());
    return buf;
}

CHIP_ERROR StatusReport::Decode(ByteSpan data) {
    Encoding::LittleEndian::Reader r(data);
    uint16_t general = 0;
    r.Read16(&general).Read32(&protocolId).Read16(&protocolCode);
    // Must come before SubSpan, which needs kFixedSize bytes to exist. On failure protocolId may
    // already be overwritten, as with 7 bytes of input.
    VerifyOrReturnError(r.IsSuccess(), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    generalCode = static_cast<GeneralStatusCode>(general);
    protocolData = data.SubSpan(kFixedSize);
    return CHIP_NO_ERROR;
}

}  // namespace chip::SecureChannel

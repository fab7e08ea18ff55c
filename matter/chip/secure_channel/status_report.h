// StatusReport messages of the secure channel protocol.
#pragma once

#include <cstdint>

#include "chip/core/error.h"
#include "chip/core/span.h"
#include "chip/system/packet_buffer.h"

namespace chip::SecureChannel {

// The values are Matter opcodes that peers depend on, so existing numbers must not move. 0x2x
// holds the passcode (PASE) exchange, 0x3x the certificate (CASE) one.
enum class MsgType : uint8_t {
    StandaloneAck = 0x10,
    PBKDFParamRequest = 0x20,
    PBKDFParamResponse = 0x21,
    PASE_Pake1 = 0x22,
    PASE_Pake2 = 0x23,
    PASE_Pake3 = 0x24,
    CASE_Sigma1 = 0x30,
    CASE_Sigma2 = 0x31,
    CASE_Sigma3 = 0x32,
    CASE_Sigma2Resume = 0x33,
    StatusReport = 0x40,
};

// Encode writes this as two bytes. Decode casts whatever arrived without a range check, so values
// beyond kDataLoss can occur.
enum class GeneralStatusCode : uint16_t {
    kSuccess = 0,
    kFailure = 1,
    kBadPrecondition = 2,
    kOutOfRange = 3,
    kBadRequest = 4,
    kUnsupported = 5,
    kUnexpected = 6,
    kResourceExhausted = 7,
    kBusy = 8,
    kTimeout = 9,
    kContinue = 10,
    kAborted = 11,
    kInvalidArgument = 12,
    kNotFound = 13,
    kAlreadyExists = 14,
    kPermissionDenied = 15,
    kDataLoss = 16,
};

// Protocol codes of the secure channel protocol.
inline constexpr uint16_t kProtocolCodeSuccess = 0x0000;
inline constexpr uint16_t kProtocolCodeNoSharedRoot = 0x0001;
inline constexpr uint16_t kProtocolCodeInvalidParam = 0x0002;
inline constexpr uint16_t kProtocolCodeCloseSession = 0x0003;
inline constexpr uint16_t kProtocolCodeBusy = 0x0004;

struct StatusReport {
    GeneralStatusCode generalCode = GeneralStatusCode::kSuccess;
    uint32_t protocolId = 0;  // vendor id << 16 | protocol number
    uint16_t protocolCode = 0;
    // Encode copies these bytes, but after Decode the source message must outlive this span.
    ByteSpan protocolData;  // view into the parsed message

    // generalCode 2 + protocolId 4 + protocolCode 2 bytes. Encode sizes its buffer with this and
    // Decode starts protocolData here, so it must change with the fields.
    static constexpr size_t kFixedSize = 8;
    System::PacketBufferHandle Encode() const;
    // protocolData points into data.
    CHIP_ERROR Decode(ByteSpan data);
    // protocolCode has meaning only within its protocolId, so a zero code from another protocol
    // does not count as success here.
    bool IsSessionEstablishmentSuccess() const {
        return generalCode == GeneralStatusCode::kSuccess && protocolId == 0 &&
               protocolCode == kProtocolCodeSuccess;
    }
};

}  // namespace chip::SecureChannel

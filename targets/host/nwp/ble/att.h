// ATT: the attribute protocol's opcodes, error codes and the little-endian fields of its PDUs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk_nwp::ble::att {

inline constexpr uint16_t kDefaultMtu = 23;
// What this server takes in one PDU: 240-byte values with their 3-byte header.
inline constexpr uint16_t kServerMtu = 243;

enum Opcode : uint8_t {
    kErrorRsp = 0x01,
    kExchangeMtuReq = 0x02,
    kExchangeMtuRsp = 0x03,
    kFindInformationReq = 0x04,
    kFindInformationRsp = 0x05,
    kFindByTypeValueReq = 0x06,
    kFindByTypeValueRsp = 0x07,
    kReadByTypeReq = 0x08,
    kReadByTypeRsp = 0x09,
    kReadReq = 0x0A,
    kReadRsp = 0x0B,
    kReadBlobReq = 0x0C,
    kReadBlobRsp = 0x0D,
    kReadMultipleReq = 0x0E,
    kReadByGroupTypeReq = 0x10,
    kReadByGroupTypeRsp = 0x11,
    kWriteReq = 0x12,
    kWriteRsp = 0x13,
    kPrepareWriteReq = 0x16,
    kPrepareWriteRsp = 0x17,
    kExecuteWriteReq = 0x18,
    kExecuteWriteRsp = 0x19,
    kHandleValueNtf = 0x1B,
    kHandleValueInd = 0x1D,
    kHandleValueCfm = 0x1E,
    kWriteCmd = 0x52,
    kSignedWriteCmd = 0xD2,
};
// Commands (and the signed write) carry bit 6: they never get an answer, not even an error.
inline constexpr uint8_t kCommandFlag = 0x40;

enum Error : uint8_t {
    kOk = 0x00,
    kInvalidHandle = 0x01,
    kReadNotPermitted = 0x02,
    kWriteNotPermitted = 0x03,
    kInvalidPdu = 0x04,
    kInsufficientAuthentication = 0x05,
    kRequestNotSupported = 0x06,
    kInvalidOffset = 0x07,
    kPrepareQueueFull = 0x09,
    kAttributeNotFound = 0x0A,
    kAttributeNotLong = 0x0B,
    kInvalidAttributeValueLength = 0x0D,
    kUnlikelyError = 0x0E,
    kInsufficientEncryption = 0x0F,
    kUnsupportedGroupType = 0x10,
    kInsufficientResources = 0x11,
};

inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
}

inline std::vector<uint8_t> error_response(uint8_t request, uint16_t handle, uint8_t error) {
    std::vector<uint8_t> out = {kErrorRsp, request};
    put16(out, handle);
    out.push_back(error);
    return out;
}

}  // namespace vesk_nwp::ble::att

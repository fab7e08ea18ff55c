// Arbitrary datagrams on the mDNS port, as both responders take them: the whole responder of
// matter-light and the subtype-only one beside lwIP's. The first byte picks the source port
// (mDNS or a legacy querier's). Checked against the bytes: a response fits its buffer, is a
// response, answers something, and a legacy one echoes the querier's id.

#include <stddef.h>
#include <stdint.h>

#include "chip/dnssd/mdns_responder.h"
#include "chip/dnssd/mdns_wire.h"
#include "fuzz_expect.h"

using namespace chip::Dnssd;
using namespace chip::Dnssd::Mdns;

namespace {

struct Device {
    Device() {
        responder.SetHostName("02AABBCCDDEE");
        CommissionAdvertisingParameters c;
        c.longDiscriminator = 3840;
        c.vendorId = 0xFFF1;
        c.productId = 0x8000;
        c.deviceType = 0x0100;
        c.deviceName = "ORNEL Pad";
        EXPECT(MakeCommissionableRecord(c, 0x0123456789ABCDEFull, commissionable) == CHIP_NO_ERROR);
        OperationalAdvertisingParameters o;
        o.compressedFabricId = 0x87E1B004E235A130ull;
        o.nodeId = 0x99;
        EXPECT(MakeOperationalRecord(o, operational) == CHIP_NO_ERROR);
        EXPECT(responder.Put(commissionable) && responder.Put(operational));
        addrs[0][0] = 0xFE;
        addrs[0][1] = 0x80;
        addrs[0][15] = 1;
        here.v6 = addrs;
        here.count = 1;
    }
    Responder responder;
    ServiceRecord commissionable, operational;
    uint8_t addrs[1][16] = {};
    Responder::Addresses here;
};

void CheckResponse(const uint8_t* query, uint16_t port, const uint8_t* out, size_t n, size_t cap) {
    if (n == 0)
        return;
    EXPECT(n >= kHeaderSize && n <= cap);
    EXPECT(Get16(out + 2) == kFlagsResponse);
    EXPECT(Get16(out + 6) != 0);
    if (port != kPort)
        EXPECT(Get16(out) == Get16(query));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Device device;
    if (size < 1)
        return 0;
    const uint16_t port = (data[0] & 1) != 0 ? kPort : 40000;
    const uint8_t* query = data + 1;
    const size_t len = size - 1;
    uint8_t out[Responder::kMaxMessage];
    bool unicast = false;
    size_t n = device.responder.Answer(query, len, port, device.here, out, sizeof(out), unicast);
    CheckResponse(query, port, out, n, sizeof(out));
    const ServiceRecord* services[] = {&device.commissionable, &device.operational};
    n = AnswerQuery(device.responder.HostName(), services, Questions::kSubtypesOnly, query, len,
                    port, device.here, out, sizeof(out), unicast);
    CheckResponse(query, port, out, n, sizeof(out));
    return 0;
}

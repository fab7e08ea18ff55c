/*
 * Rebuilds the node's DNS-SD advertisements from the server's current state instead of tracking
 * changes. Each StartServer run clears the advertiser, adds one operational entry per fabric the
 * table yields, adds a commissionable entry if a window is open, then finalizes the update. The
 * advertiser, device type and name held by the singleton must be set beforehand, since a run reads
 * them as they stand.
 */
#include "chip/app/dnssd_server.h"

#include "chip/app/server.h"
#include "chip/core/logging.h"
#include "chip/platform/providers.h"

namespace chip::app {

DnssdServer& DnssdServer::Instance() {
    static DnssdServer instance;
    return instance;
}

CHIP_ERROR DnssdServer::StartServer() {
    // Having no advertiser counts as success, so callers need no special case for it.
    if (mAdvertiser == nullptr)
        return CHIP_NO_ERROR;
    Server& server = Server::GetInstance();
    const ReliableMessageProtocolConfig& mrp = server.GetLocalMRPConfig();
    // The code below only adds entries, so without this a removed fabric or closed window would
    // stay advertised.
    ReturnErrorOnFailure(mAdvertiser->RemoveServices());

    CHIP_ERROR err = CHIP_NO_ERROR;
    server.GetFabricTable().ForEachFabricWithPending([&](const FabricInfo& fabric) {
        Dnssd::OperationalAdvertisingParameters op;
        op.port = server.GetOperationalPort();
        op.compressedFabricId = fabric.GetCompressedFabricId();
        op.nodeId = fabric.GetNodeId();
        op.sessionIdleIntervalMs = mrp.idleRetransTimeout.count();
        op.sessionActiveIntervalMs = mrp.activeRetransTimeout.count();
        const CHIP_ERROR e = mAdvertiser->Advertise(op);
        if (e != CHIP_NO_ERROR) {
            ChipLogError(Discovery, "Operational advertisement failed: 0x%x",
                         static_cast<unsigned>(e.AsInteger()));
            // One fabric's failure does not stop the rest; the last error is kept for the return
            // value.
            err = e;
        }
    });

    CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    if (window.IsCommissioningWindowOpen()) {
        Dnssd::CommissionAdvertisingParameters c;
        c.port = server.GetOperationalPort();
        auto* data = DeviceLayer::GetCommissionableDataProvider();
        auto* info = DeviceLayer::GetDeviceInstanceInfoProvider();
        VerifyOrReturnError(data != nullptr && info != nullptr, CHIP_ERROR_INCORRECT_STATE);
        ReturnErrorOnFailure(data->GetSetupDiscriminator(c.longDiscriminator));
        ReturnErrorOnFailure(info->GetVendorId(c.vendorId));
        ReturnErrorOnFailure(info->GetProductId(c.productId));
        // An enhanced window (opened by an administrator) has its own discriminator.
        uint16_t enhanced = 0;
        c.commissioningMode = 1;
        // With a provider discriminator of 3840 and an enhanced one of 1234, this advertises mode
        // 2 with 1234; when the call returns false, mode 1 with 3840 stands.
        if (window.GetEnhancedWindowDiscriminator(enhanced)) {
            c.commissioningMode = 2;
            c.longDiscriminator = enhanced;
        }
        c.deviceType = mDeviceType;
        c.deviceName = mDeviceName;
        c.sessionIdleIntervalMs = mrp.idleRetransTimeout.count();
        c.sessionActiveIntervalMs = mrp.activeRetransTimeout.count();
        const CHIP_ERROR e = mAdvertiser->Advertise(c);
        if (e != CHIP_NO_ERROR) {
            ChipLogError(Discovery, "Commissionable advertisement failed: 0x%x",
                         static_cast<unsigned>(e.AsInteger()));
            err = e;
        }
    }
    // Runs even after a failed Advertise, whose error then takes precedence over this result.
    const CHIP_ERROR fin = mAdvertiser->FinalizeServiceUpdate();
    return err != CHIP_NO_ERROR ? err : fin;
}

void DnssdServer::StopServer() {
    if (mAdvertiser == nullptr)
        return;
    (void)mAdvertiser->RemoveServices();
    (void)mAdvertiser->FinalizeServiceUpdate();
}

}  // namespace chip::app

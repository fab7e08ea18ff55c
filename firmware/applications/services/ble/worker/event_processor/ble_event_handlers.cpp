#include "applications/services/ble/worker/event_processor/ble_event_handlers.h"

// Unknown and DataTransmit have no handler: queuing them is a programming error.
constexpr BleIncomingNwpEventHandler event_handlers[BleIncomingNwpEventTypeCount] = {
    /* Unknown */ nullptr,
    /* Exit */ ble_event_handler_cmd_exit,
    /* ForgetPaired */ ble_event_handler_cmd_forget_paired,
    /* Connected */ ble_event_handler_gap_connected,
    /* Disconnected */ ble_event_handler_gap_disconnected,
    /* PhyUpdateComplete */ ble_event_handler_gap_phy_update_complete,
    /* ConnUpdate */ ble_event_handler_gap_connection_update,
    /* DataLengthChange */ ble_event_handler_gap_length_change,
    /* ReceiveRemoteFeatures */ ble_event_handler_gap_receive_remote_features,
    /* ReadRequest */ ble_event_handler_gatt_read_request_event,
    /* Write */ ble_event_handler_gatt_write_event,
    /* DataTransmit */ nullptr,
    /* Mtu */ ble_event_handler_gatt_mtu,
    /* SmpResponse */ ble_event_handler_smp_response,
    /* SmpEncryptStarted */ ble_event_handler_smp_encrypt_started,
    /* SmpLtkRequest */ ble_event_handler_smp_ltk_request,
    /* SmpSecurityKeys */ ble_event_handler_smp_security_keys,
    /* SmpPairingFailed */ ble_event_handler_smp_pairing_failed,
    /* Send */ ble_event_handler_cmd_send,
    /* ReceiveConfirm */ ble_event_handler_cmd_receive_confirm,
    /* SetName */ ble_event_handler_cmd_set_name,
};

// The processor's Bluetooth device address. Answers at any time, from any task; does not block.
#ifndef RSI_BT_ADDRESS_H
#define RSI_BT_ADDRESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Six address bytes, least significant first; 0 on success, -2 for a null pointer.
int32_t rsi_bt_get_local_device_address(uint8_t* resp);

#ifdef __cplusplus
}
#endif

#endif

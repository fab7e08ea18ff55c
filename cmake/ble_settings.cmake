# Build settings of the BLE peripheral. Written to
# <build>/generated/applications/services/ble/ble_settings.h.
# The company identifier goes into the advertised manufacturer data. The default, 0xFFFF, is the
# value the Bluetooth SIG reserves for tests and for devices without an assigned identifier; a
# product sets its maker's assigned number.
set(PELORIX_BLE_COMPANY_ID "0xFFFF" CACHE STRING
    "Bluetooth company identifier in the advertised manufacturer data (16-bit, e.g. 0xFFFF)")

if(NOT PELORIX_BLE_COMPANY_ID MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
    message(FATAL_ERROR "PELORIX_BLE_COMPANY_ID must be a number, not '${PELORIX_BLE_COMPANY_ID}'")
endif()
math(EXPR ble_company_id "${PELORIX_BLE_COMPANY_ID}" OUTPUT_FORMAT HEXADECIMAL)
if(ble_company_id GREATER 65535)
    message(FATAL_ERROR "PELORIX_BLE_COMPANY_ID must fit 16 bits, not '${PELORIX_BLE_COMPANY_ID}'")
endif()

set(PELORIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${PELORIX_GENERATED_DIR}/applications/services/ble/ble_settings.h" CONTENT
"// Generated from the PELORIX_BLE_* build settings.
#pragma once
#define PELORIX_BLE_COMPANY_ID @ble_company_id@
" @ONLY)

function(pelorix_ble_settings_include)
    if(TARGET pelorix_firmware)
        target_include_directories(pelorix_firmware PUBLIC "${PELORIX_GENERATED_DIR}")
    endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL pelorix_ble_settings_include)

# Fixed values of the crypto layer that belong to the build, not to the code: the wrap IV that
# every wrapped key is made and used with, and the key programmed into the network processor's
# random generator before each draw. Written to <build>/generated/vesk_hal/crypto_settings.h.
# Keys wrapped on a device work only with the wrap IV they were wrapped with: a product keeps one
# value for its whole life.
set(PELORIX_CRYPTO_WRAP_IV "PelorixKeyWrapIV" CACHE STRING
    "Wrap IV: exactly 16 printable ASCII characters")
set(PELORIX_CRYPTO_TRNG_KEY "16157e2ba6d2ae288815f7ab3c4fcf09" CACHE STRING
    "Random-generator key: 32 hex digits, four 32-bit words, most significant digit first")

# The key-store check's AES known answers (provisioning data): one input block and the AES-256-ECB
# output of each of the keys 00..04. The defaults belong to the development keys
# SHA-256("ornel-aes-check-<id>").
set(PELORIX_CRYPTO_AES_CHECK_INPUT "4f524e454c2d4145532d434845434b21" CACHE STRING
    "AES check input block: 32 hex digits")
set(PELORIX_CRYPTO_AES_CHECK_OUTPUTS
    "13c614ab257368da5ae64bae420b696e,944e853b8f60108cf30a246e6749c4c5,756cc086e2ce307d7ed15a5d85de83e8,3854d16a502f3703dff0ebb03b3c327a,3ac2ce928a07981f8bf3586c1bc346de"
    CACHE STRING "AES check outputs of keys 00..04: five blocks of 32 hex digits, comma separated")

function(pelorix_hex_block_initializer hex out)
    if(NOT hex MATCHES "^[0-9a-fA-F]+$")
        message(FATAL_ERROR "not a 16-byte hex block: '${hex}'")
    endif()
    string(LENGTH "${hex}" length)
    if(NOT length EQUAL 32)
        message(FATAL_ERROR "not a 16-byte hex block: '${hex}'")
    endif()
    set(bytes "")
    foreach(at RANGE 0 30 2)
        string(SUBSTRING "${hex}" ${at} 2 byte)
        string(APPEND bytes "0x${byte}, ")
    endforeach()
    set(${out} "{${bytes}}" PARENT_SCOPE)
endfunction()
pelorix_hex_block_initializer("${PELORIX_CRYPTO_AES_CHECK_INPUT}" PELORIX_CRYPTO_AES_CHECK_INPUT_BYTES)
string(REPLACE "," ";" aes_outputs "${PELORIX_CRYPTO_AES_CHECK_OUTPUTS}")
list(LENGTH aes_outputs aes_output_count)
if(NOT aes_output_count EQUAL 5)
    message(FATAL_ERROR "PELORIX_CRYPTO_AES_CHECK_OUTPUTS must list five blocks")
endif()
set(PELORIX_CRYPTO_AES_CHECK_OUTPUT_BYTES "")
foreach(block IN LISTS aes_outputs)
    pelorix_hex_block_initializer("${block}" initializer)
    string(APPEND PELORIX_CRYPTO_AES_CHECK_OUTPUT_BYTES "${initializer}, ")
endforeach()

string(LENGTH "${PELORIX_CRYPTO_WRAP_IV}" wrap_iv_length)
if(NOT wrap_iv_length EQUAL 16 OR NOT PELORIX_CRYPTO_WRAP_IV MATCHES "^[ -~]+$"
        OR PELORIX_CRYPTO_WRAP_IV MATCHES "[\"\\\\]")
    message(FATAL_ERROR "PELORIX_CRYPTO_WRAP_IV must be 16 printable ASCII characters "
        "(no quote or backslash), not '${PELORIX_CRYPTO_WRAP_IV}'")
endif()
if(NOT PELORIX_CRYPTO_TRNG_KEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "PELORIX_CRYPTO_TRNG_KEY must be 32 hex digits")
endif()
string(LENGTH "${PELORIX_CRYPTO_TRNG_KEY}" trng_key_length)
if(NOT trng_key_length EQUAL 32)
    message(FATAL_ERROR "PELORIX_CRYPTO_TRNG_KEY must be 32 hex digits")
endif()
set(trng_words "")
foreach(at 0 8 16 24)
    string(SUBSTRING "${PELORIX_CRYPTO_TRNG_KEY}" ${at} 8 word)
    string(APPEND trng_words "0x${word}u, ")
endforeach()
set(PELORIX_CRYPTO_TRNG_KEY_WORDS "${trng_words}")

set(PELORIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${PELORIX_GENERATED_DIR}/vesk_hal/crypto_settings.h" CONTENT
"// Generated from the PELORIX_CRYPTO_* build settings.
#pragma once
#define PELORIX_CRYPTO_WRAP_IV \"@PELORIX_CRYPTO_WRAP_IV@\"
#define PELORIX_CRYPTO_TRNG_KEY_WORDS {@PELORIX_CRYPTO_TRNG_KEY_WORDS@}
#define PELORIX_CRYPTO_AES_CHECK_INPUT @PELORIX_CRYPTO_AES_CHECK_INPUT_BYTES@
#define PELORIX_CRYPTO_AES_CHECK_OUTPUTS {@PELORIX_CRYPTO_AES_CHECK_OUTPUT_BYTES@}
" @ONLY)

function(pelorix_crypto_settings_include)
    if(TARGET pelorix_firmware)
        target_include_directories(pelorix_firmware PUBLIC "${PELORIX_GENERATED_DIR}")
    endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL pelorix_crypto_settings_include)

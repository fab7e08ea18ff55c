# Fixed values of the crypto layer that belong to the build, not to the code: the wrap IV that
# every wrapped key is made and used with, and the key programmed into the network processor's
# random generator before each draw. Written to <build>/generated/vesk_hal/crypto_settings.h.
# Keys wrapped on a device work only with the wrap IV they were wrapped with: a product keeps one
# value for its whole life.
set(PELORIX_CRYPTO_WRAP_IV "PelorixKeyWrapIV" CACHE STRING
    "Wrap IV: exactly 16 printable ASCII characters")
set(PELORIX_CRYPTO_TRNG_KEY "16157e2ba6d2ae288815f7ab3c4fcf09" CACHE STRING
    "Random-generator key: 32 hex digits, four 32-bit words, most significant digit first")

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
"// Generated from the build settings PELORIX_CRYPTO_WRAP_IV and PELORIX_CRYPTO_TRNG_KEY.
#pragma once
#define PELORIX_CRYPTO_WRAP_IV \"@PELORIX_CRYPTO_WRAP_IV@\"
#define PELORIX_CRYPTO_TRNG_KEY_WORDS {@PELORIX_CRYPTO_TRNG_KEY_WORDS@}
" @ONLY)

function(pelorix_crypto_settings_include)
    if(TARGET pelorix_firmware)
        target_include_directories(pelorix_firmware PUBLIC "${PELORIX_GENERATED_DIR}")
    endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL pelorix_crypto_settings_include)

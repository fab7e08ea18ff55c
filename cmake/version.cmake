# The build's version record. Settings are cache variables; the git facts are read at BUILD
# time by version_generate.cmake (every build, rewriting its outputs only when they change, so
# a new commit or a dirty tree shows without reconfiguring and an unchanged one rebuilds
# nothing). Outputs:
#   ${CMAKE_BINARY_DIR}/generated/pelorix_version_generated.h   the record's values as macros
#   ${CMAKE_BINARY_DIR}/version-id   the link handshake's identifier: the eight lower-case hex
#                                    digits of PELORIX_GIT_HASH, no newline, nothing else
# Targets that include the header link the INTERFACE library `pelorix_version`.

set(PELORIX_VERSION "r1008" CACHE STRING "Release version text of the build")
set(PELORIX_FIRMWARE_ORIGIN "Local" CACHE STRING
    "Who built the firmware: Local, or Official for release builds")
set(PELORIX_GIT_ORIGIN "" CACHE STRING
    "Source repository address; empty: the repository's origin remote, else \"unknown\"")
set(PELORIX_TARGET "1" CACHE STRING "Hardware target number (0-255)")

if(NOT PELORIX_TARGET MATCHES "^[0-9]+$" OR PELORIX_TARGET GREATER 255)
    message(FATAL_ERROR "PELORIX_TARGET must be a number from 0 to 255, not '${PELORIX_TARGET}'")
endif()
find_package(Git QUIET)

set(PELORIX_VERSION_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/version_generate.cmake")
set(PELORIX_VERSION_DIR "${CMAKE_BINARY_DIR}/generated")
set(PELORIX_VERSION_HEADER "${PELORIX_VERSION_DIR}/pelorix_version_generated.h")
set(PELORIX_VERSION_ID_FILE "${CMAKE_BINARY_DIR}/version-id")

add_custom_target(pelorix_version_generate
    COMMAND "${CMAKE_COMMAND}"
        "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}"
        "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}"
        "-DHEADER=${PELORIX_VERSION_HEADER}"
        "-DVERSION_ID_FILE=${PELORIX_VERSION_ID_FILE}"
        "-DVERSION=${PELORIX_VERSION}"
        "-DFIRMWARE_ORIGIN=${PELORIX_FIRMWARE_ORIGIN}"
        "-DGIT_ORIGIN=${PELORIX_GIT_ORIGIN}"
        "-DTARGET=${PELORIX_TARGET}"
        -P "${PELORIX_VERSION_GENERATOR}"
    BYPRODUCTS "${PELORIX_VERSION_HEADER}" "${PELORIX_VERSION_ID_FILE}"
    COMMENT "Version record"
    VERBATIM)

add_library(pelorix_version INTERFACE)
target_include_directories(pelorix_version INTERFACE "${PELORIX_VERSION_DIR}")
add_dependencies(pelorix_version pelorix_version_generate)

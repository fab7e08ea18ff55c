# Third-party libraries built from the Debian source packages that scripts/bootstrap unpacks
# under PELORIX_DEPS_DIR: lwIP (target `lwip`) and mbedTLS (target `mbedtls`, the crypto, X.509
# and TLS libraries). Both are compiled with the headers in firmware/config, as a target build
# would be. They get the root's sanitizer flags (directory compile options) but not our
# warning policy: pelorix_warnings is never linked to them.

set(PELORIX_LWIP_DIR "${PELORIX_DEPS_DIR}/lwip")
set(PELORIX_MBEDTLS_DIR "${PELORIX_DEPS_DIR}/mbedtls")
set(PELORIX_CONFIG_DIR "${CMAKE_SOURCE_DIR}/firmware/config")

foreach(marker
        "${PELORIX_LWIP_DIR}/src/include/lwip/opt.h"
        "${PELORIX_MBEDTLS_DIR}/include/mbedtls/check_config.h")
    if(NOT EXISTS "${marker}")
        message(FATAL_ERROR "Third-party sources are missing from ${PELORIX_DEPS_DIR}: "
            "run scripts/bootstrap")
    endif()
endforeach()
# A new bootstrap (other versions unpacked) reconfigures.
foreach(stamp "${PELORIX_DEPS_DIR}/src/.stamp-lwip" "${PELORIX_DEPS_DIR}/src/.stamp-mbedtls")
    if(EXISTS "${stamp}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${stamp}")
    endif()
endforeach()

# ---- lwIP ---------------------------------------------------------------------------------
# The explicit list keeps lwIP's Filelists.cmake (which rewrites init.h in the source tree and
# adds targets of its own) out of the build. IPv4 sources are left out: IPv4 is off.
set(PELORIX_LWIP_SOURCES
    core/init.c core/def.c core/dns.c core/inet_chksum.c core/ip.c core/mem.c core/memp.c
    core/netif.c core/pbuf.c core/raw.c core/stats.c core/sys.c core/altcp.c
    core/altcp_alloc.c core/altcp_tcp.c core/tcp.c core/tcp_in.c core/tcp_out.c
    core/timeouts.c core/udp.c
    core/ipv6/dhcp6.c core/ipv6/ethip6.c core/ipv6/icmp6.c core/ipv6/inet6.c core/ipv6/ip6.c
    core/ipv6/ip6_addr.c core/ipv6/ip6_frag.c core/ipv6/mld6.c core/ipv6/nd6.c
    api/api_lib.c api/api_msg.c api/err.c api/if_api.c api/netbuf.c api/netdb.c
    api/netifapi.c api/sockets.c api/tcpip.c
    netif/ethernet.c
    apps/mdns/mdns.c)
list(TRANSFORM PELORIX_LWIP_SOURCES PREPEND "${PELORIX_LWIP_DIR}/src/")
add_library(lwip STATIC ${PELORIX_LWIP_SOURCES})
# SYSTEM: lwIP's headers are not held to our warning policy in the files that include them.
target_include_directories(lwip SYSTEM PUBLIC
    "${PELORIX_LWIP_DIR}/src/include" "${PELORIX_CONFIG_DIR}")

# ---- mbedTLS ------------------------------------------------------------------------------
# One configuration for the library and for every file that includes its headers, so that
# structure layouts agree: an INTERFACE property of the three libraries.
add_library(pelorix_mbedtls_config INTERFACE)
target_compile_definitions(pelorix_mbedtls_config INTERFACE
    "MBEDTLS_CONFIG_FILE=<mbedtls_config.h>")
target_include_directories(pelorix_mbedtls_config SYSTEM INTERFACE "${PELORIX_CONFIG_DIR}")

# mbedTLS declares these with option() under an old policy level: only cache entries stick.
set(ENABLE_PROGRAMS OFF CACHE BOOL "mbedTLS programs" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "mbedTLS tests" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "mbedTLS warnings as errors" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "mbedTLS static libraries" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "mbedTLS shared libraries" FORCE)
set(LINK_WITH_PTHREAD OFF CACHE BOOL "mbedTLS links pthread" FORCE)
# mbedTLS's own targets get a prefix so that `mbedtls` can be the name of the whole set.
set(MBEDTLS_TARGET_PREFIX pelorix_dep_)
add_subdirectory("${PELORIX_MBEDTLS_DIR}" "${CMAKE_BINARY_DIR}/_deps/mbedtls" SYSTEM)
foreach(lib mbedcrypto mbedx509 mbedtls)
    target_link_libraries(pelorix_dep_${lib} PUBLIC pelorix_mbedtls_config)
endforeach()

add_library(mbedtls INTERFACE)
target_link_libraries(mbedtls INTERFACE
    pelorix_dep_mbedtls pelorix_dep_mbedx509 pelorix_dep_mbedcrypto)

# Both libraries call back into the firmware (lwIP's system layer and platform hooks, the
# entropy source of mbedTLS), and the firmware uses both. Wired once the whole tree is read,
# since the firmware library is defined after this file.
function(pelorix_link_dependencies)
    if(NOT TARGET pelorix_firmware)
        return()
    endif()
    target_link_libraries(pelorix_firmware PUBLIC lwip mbedtls)
    target_link_libraries(lwip INTERFACE pelorix_firmware)
    target_link_libraries(pelorix_dep_mbedcrypto INTERFACE pelorix_firmware)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL pelorix_link_dependencies)

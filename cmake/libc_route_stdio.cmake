# Standard streams and formatting on the host: firmware code reaches the firmware's printf engine
# and its thread's standard streams, other host threads the host C library (see
# targets/host/libc_route_stdio.cpp). Included from libc_route.cmake, after it has defined
# pelorix_libc_route.
#
# gcc rewrites printf("text\n") and printf("%s\n", s) as puts, printf("x") as putchar, and glibc's
# inline getchar/putchar call getc/putc: every one of them is wrapped.
set(PELORIX_LIBC_ROUTE_STDIO_WRAP
    printf vprintf snprintf vsnprintf puts putchar putc fflush fgetc getc getchar)

set(_pelorix_stdio_source "${CMAKE_SOURCE_DIR}/targets/host/libc_route_stdio.cpp")
get_target_property(_pelorix_route_sources pelorix_libc_route INTERFACE_SOURCES)
if(NOT _pelorix_route_sources OR NOT _pelorix_stdio_source IN_LIST _pelorix_route_sources)
    target_sources(pelorix_libc_route INTERFACE "${_pelorix_stdio_source}")
endif()
target_link_libraries(pelorix_libc_route INTERFACE
    pelorix_firmware vesk_kernel $<TARGET_NAME_IF_EXISTS:vesk_chip>)
list(TRANSFORM PELORIX_LIBC_ROUTE_STDIO_WRAP PREPEND "--wrap=" OUTPUT_VARIABLE _pelorix_wrap)
list(JOIN _pelorix_wrap "," _pelorix_wrap)
target_link_options(pelorix_libc_route INTERFACE "LINKER:${_pelorix_wrap}")

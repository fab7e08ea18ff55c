# Host routing of C library entry points (DESIGN.md "Heap"). Every executable that links
# pelorix_libc_route has its own objects' calls to the functions below bound to __wrap_<name>
# (targets/host/libc_route*.cpp); __wrap_<name> reaches the C library as __real_<name>.
# To route another function: add its name here and its __wrap_ in a libc_route*.cpp file.
set(PELORIX_LIBC_ROUTE_WRAP
    # heap (libc_route_heap.cpp)
    malloc free calloc realloc strdup strndup
    # crash (libc_route_crash.cpp)
    abort __assert_fail
)

file(GLOB PELORIX_LIBC_ROUTE_SOURCES CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/targets/host/libc_route*.cpp")

add_library(pelorix_libc_route INTERFACE)
target_sources(pelorix_libc_route INTERFACE ${PELORIX_LIBC_ROUTE_SOURCES})
target_link_libraries(pelorix_libc_route INTERFACE pelorix_firmware vesk_kernel)
list(TRANSFORM PELORIX_LIBC_ROUTE_WRAP PREPEND "--wrap=" OUTPUT_VARIABLE _pelorix_wrap_options)
list(JOIN _pelorix_wrap_options "," _pelorix_wrap_options)
target_link_options(pelorix_libc_route INTERFACE "LINKER:${_pelorix_wrap_options}")

# Standard streams and formatting (targets/host/libc_route_stdio.cpp).
include(libc_route_stdio)

# Cross toolchain for the chip's application core: a Cortex-M4F with the single-precision FPU and
# the hard-float calling convention, Debian's arm-none-eabi GCC over newlib. The build makes static
# libraries only (no image is linked), so try-compiles must not link either.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_AR arm-none-eabi-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB arm-none-eabi-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "Section size reporter")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PELORIX_TARGET_BUILD ON CACHE BOOL "Cross build for the chip (targets/arm)" FORCE)

# Sections per function and object so that a linker can drop what an image does not use.
set(_pelorix_arch "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")
set(CMAKE_C_FLAGS_INIT "${_pelorix_arch} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${_pelorix_arch} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti")
set(CMAKE_ASM_FLAGS_INIT "${_pelorix_arch}")
# Size is what the chip is short of: -Os whatever the configuration.
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

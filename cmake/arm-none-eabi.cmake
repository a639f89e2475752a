# Cross toolchain for the IoT-LAB M3 (STM32F103, Cortex-M3): Debian's
# arm-none-eabi GCC with newlib. Used by the m3 preset.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)
set(CMAKE_SIZE arm-none-eabi-size)

# Test programs cannot run here; the compiler check links a static library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core, and no unwind tables (the firmware has no exceptions). Debug
# information costs no flash and serves the debugger and the footprint
# report, which also reads each object's stack usage and call graph
# (-fcallgraph-info=su) and its optimised trees (-fdump-tree-optimized, for
# the calls through pointers).
set(RPL_M3_CPU_FLAGS "-mcpu=cortex-m3 -mthumb -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${RPL_M3_CPU_FLAGS} -g -fno-unwind-tables -fno-asynchronous-unwind-tables")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT} -fcallgraph-info=su -fdump-tree-optimized")
set(CMAKE_ASM_FLAGS_INIT "${RPL_M3_CPU_FLAGS}")
# The board's reset code starts the image: no C runtime start files.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${RPL_M3_CPU_FLAGS} -nostartfiles -Wl,--gc-sections --specs=nano.specs")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Images link each firmware layer and the board whole (as on the host).
set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE
    "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)

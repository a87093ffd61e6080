# Cross build for the handheld's CPU, 32-bit little-endian MIPS, with Debian's Linux cross
# toolchain: programs linked statically, so that the user-mode emulator runs them without a
# MIPS root file system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# 64-bit file offsets, as on the PC: without them stat and fopen fail on a file of 2 GiB or more.
# time_t keeps its 32 bits, as on the handheld.
set(CMAKE_C_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
set(CMAKE_CXX_FLAGS_INIT -D_FILE_OFFSET_BITS=64)
# The CPU has no 64-bit atomic access: the platform's 64-bit counters take it from libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT -latomic)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel)

# Cross build of korvel for Windows x86-64 with Debian's mingw-w64 toolchain (GCC,
# posix threads: std::thread and std::mutex work). The test binaries run through
# wine, which CTest uses as the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Only the toolchain's own headers and libraries: Debian's native ones under
# /usr would shadow mingw's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Linking goes through lld, which takes well under a second for a test binary
# where GNU ld takes from seconds to minutes on these large static images.
# Debian's mingw GCC is built with GNU ld's path fixed (-fuse-ld has no
# effect), so clang drives lld with mingw's own libraries and GCC's runtime.
find_program(KORVEL_LLD ld.lld)
find_program(KORVEL_CLANG clang++)
file(GLOB KORVEL_MINGW_GCC_LIB LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
if(KORVEL_LLD AND KORVEL_CLANG AND KORVEL_MINGW_GCC_LIB)
  list(GET KORVEL_MINGW_GCC_LIB 0 KORVEL_MINGW_GCC_LIB)
  set(CMAKE_CXX_LINK_EXECUTABLE
      "${KORVEL_CLANG} --target=x86_64-w64-mingw32 --sysroot=${CMAKE_FIND_ROOT_PATH} -fuse-ld=lld -static -Wno-unused-command-line-argument -L${KORVEL_MINGW_GCC_LIB} <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -lpthread")
endif()

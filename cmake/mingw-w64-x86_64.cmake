# Cross-builds for 64-bit Windows with Debian's mingw-w64 (POSIX threads), and
# runs what the build runs (test discovery, ctest) under wine.
#
#   scripts/configure build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTAVRO_WINDOWS_DEPS=$(scripts/build-windows-deps)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRO_MINGW}-windres)

# The prefix scripts/build-windows-deps prints; try_compile projects inherit it.
set(TAVRO_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries (scripts/build-windows-deps)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRO_WINDOWS_DEPS)

# Libraries and headers only from the mingw sysroot and our own prefix, never
# from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRO_MINGW} ${TAVRO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The mingw sysroot's own: zlib, which libpng names, comes from Debian's package.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRO_WINDOWS_DEPS}/lib/pkgconfig:/usr/${TAVRO_MINGW}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Static libraries: pkg-config reports what they link in turn.
set(PKG_CONFIG_ARGN --static)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
# One executable with no DLL beside it: libstdc++, libgcc and winpthreads too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# A wine prefix of the build folder's own, made on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
# -O2 as on Linux: at -O3 g++ 12 warns of overlapping copies inside
# std::string that cannot happen (GCC bug 105329), and -Werror stops there.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

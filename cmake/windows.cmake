# What the Windows build (cmake/mingw-w64-x86_64.cmake) needs before the
# libraries are configured: the header-only packages from the cross-built
# prefix, and Winsock for asio.
if(NOT EXISTS "${TAVRO_WINDOWS_DEPS}/lib/pkgconfig/gnutls.pc")
  message(FATAL_ERROR "TAVRO_WINDOWS_DEPS must name the prefix scripts/build-windows-deps prints")
endif()
foreach(package fmt spdlog nlohmann_json)
  set(${package}_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "" FORCE)
endforeach()
set(ZLIB_USE_STATIC_LIBS ON)
# The static archive wherever a library comes as both: mingw's find_library
# takes the import library (libz.dll.a) first, so libpng's "-lz" would make
# tavro.exe load a zlib1.dll that Windows does not ship. mingw's system
# libraries are import libraries named lib*.a, so they are still found.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# 64-bit file sizes from the C library; no min/max macros from windows.h.
add_compile_definitions(_FILE_OFFSET_BITS=64 NOMINMAX WIN32_LEAN_AND_MEAN)
# The cross-built libraries are static: no DLL imports in their headers.
add_compile_definitions(SODIUM_STATIC NGTCP2_STATICLIB)
# Sockets for asio and the endpoint; the IP helper for the interface list.
link_libraries(ws2_32 mswsock iphlpapi psapi)

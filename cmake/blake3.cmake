# BLAKE3's official C implementation, compiled from the sources Debian's
# librust-blake3-dev installs (never copied into this repository). The x86-64
# back ends are the Unix assembly files, so no per-file instruction-set flags
# are needed; the dispatcher picks the widest one the CPU supports at run time.
set(TAVRO_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${TAVRO_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${TAVRO_BLAKE3_DIR}; run scripts/install-deps")
endif()
enable_language(ASM)
# Windows has its own calling convention, hence its own assembly files.
if(WIN32)
  set(blake3_abi windows_gnu)
else()
  set(blake3_abi unix)
endif()
add_library(blake3 STATIC
  ${TAVRO_BLAKE3_DIR}/blake3.c
  ${TAVRO_BLAKE3_DIR}/blake3_dispatch.c
  ${TAVRO_BLAKE3_DIR}/blake3_portable.c
  ${TAVRO_BLAKE3_DIR}/blake3_sse2_x86-64_${blake3_abi}.S
  ${TAVRO_BLAKE3_DIR}/blake3_sse41_x86-64_${blake3_abi}.S
  ${TAVRO_BLAKE3_DIR}/blake3_avx2_x86-64_${blake3_abi}.S
  ${TAVRO_BLAKE3_DIR}/blake3_avx512_x86-64_${blake3_abi}.S
)
# Third-party code: its warnings are not ours to fix.
target_compile_options(blake3 PRIVATE -w)
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(blake3 SYSTEM PUBLIC ${TAVRO_BLAKE3_DIR})

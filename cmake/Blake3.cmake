# BLAKE3's official C implementation, compiled from the sources that Debian's
# librust-blake3-dev installs (the repository never carries a copy of them).
file(GLOB QEL_BLAKE3_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT QEL_BLAKE3_DIRS)
list(REVERSE QEL_BLAKE3_DIRS)
list(GET QEL_BLAKE3_DIRS 0 QEL_BLAKE3_DIR)
if(NOT EXISTS "${QEL_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/install-deps.sh")
endif()

add_library(qel_blake3 STATIC
  ${QEL_BLAKE3_DIR}/blake3.c
  ${QEL_BLAKE3_DIR}/blake3_dispatch.c
  ${QEL_BLAKE3_DIR}/blake3_portable.c
  ${QEL_BLAKE3_DIR}/blake3_sse2.c
  ${QEL_BLAKE3_DIR}/blake3_sse41.c
  ${QEL_BLAKE3_DIR}/blake3_avx2.c
  ${QEL_BLAKE3_DIR}/blake3_avx512.c)
set_source_files_properties(${QEL_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
set_source_files_properties(${QEL_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
set_source_files_properties(${QEL_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${QEL_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
set_target_properties(qel_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(qel_blake3 PRIVATE -w)
target_include_directories(qel_blake3 SYSTEM PUBLIC ${QEL_BLAKE3_DIR})

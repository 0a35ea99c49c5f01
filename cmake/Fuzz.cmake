# The fuzzing build (QEL_FUZZ=ON): libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer, built with clang in a build folder of their own
# (scripts/fuzz.sh uses build-fuzz/). Every library the targets link is
# compiled with the fuzzer's coverage hooks and the same sanitizers, so a
# fault deep in a library is found and reported where it happens.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QEL_FUZZ=ON needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(QEL_SANITIZE)
  message(FATAL_ERROR "QEL_FUZZ=ON brings its own sanitizers; leave QEL_SANITIZE off")
endif()

# Whatever the build type: asserts kept, and line tables for the sanitizers'
# stack traces. Not optimised: the instrumented build is what CI waits for
# (a cold build of the libraries at -O1 costs about half as much again),
# and a replay's fixed number of runs is short either way. Any finding stops
# the run: undefined behaviour is not merely reported.
add_compile_options(-O0 -gline-tables-only -UNDEBUG
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
# lld links the instrumented programs (a quarter of a gigabyte each) with a
# third of the processor time GNU ld takes; the links are what the end of
# this build waits for.
add_link_options(-fsanitize=address,undefined -fuse-ld=lld)
# clang's -Wconversion takes in sign conversions, which g++'s (the build that
# gates warnings) does not.
add_compile_options(-Wno-sign-conversion)

# qel_add_fuzz_targets(DIR): one executable per DIR/*_fuzz.cpp, named after
# its file, linked with the whole of qel_ui and what qel_ui links; the
# target qel_fuzz builds them all.
function(qel_add_fuzz_targets dir)
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  add_custom_target(qel_fuzz)
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE qel_ui qel_model Boost::headers Boost::system Threads::Threads)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(qel_fuzz ${name})
  endforeach()
endfunction()

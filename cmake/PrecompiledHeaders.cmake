# Precompiled headers for the libraries and test programs. Nearly every unit
# reaches nlohmann/json, fmt and most of the standard library through the
# model's headers, and parsing them takes a large share of each unit's
# compile time. Only third-party and standard headers go in: they change with the
# system's packages, never with the code. Boost.Asio and Beast stay out (they
# belong to qel-ui/src/http/ alone), and so does CLI11 (qel-cli/src/cli.cpp
# alone).
#
# A compiler cache caches units built with a precompiled header only when told
# to ignore its defines and time macros; a build configured with ccache as its
# launcher gets that sloppiness here.
#
# Off by default: with g++ at -O2 -g the precompiled header is 140 MB, and
# loading it into each unit cost as much as the parsing it saved (a heavy
# model unit took 34.7 s of processor time with it against 31.1 s without; a
# light one 12.9 s against 6.9 s). clang loads its own lazily: the heaviest
# units of the fuzzing build took about 28% less, light ones a little more.
option(QEL_PCH "Precompile the common third-party and standard headers" OFF)

set(QEL_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cstdint> <functional> <limits> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)

# qel_precompile_headers(TARGET [HEADER...]): the common headers and the
# given ones, precompiled for TARGET.
function(qel_precompile_headers target)
  if(QEL_PCH)
    target_precompile_headers(${target} PRIVATE ${QEL_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

if(QEL_PCH)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "(^|/)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${launcher}")
    endif()
  endforeach()
endif()

# Precompiled headers: the standard and third-party headers nearly every file
# includes are parsed once per kind of target instead of once per file. GCC
# takes a header only with the same -fPIC/-fPIE setting it was built with, so
# libraries share one (bm_pch_lib) and the test programs another (bm_pch_exe,
# made in tests/ where GoogleTest is found).
# BRINDLEMOOR_PCH=OFF builds without them, which shows a missing #include.

set(BM_PCH_COMMON
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
    <thread> <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/bm_pch_empty.cpp
     CONTENT "// Only the precompiled header of this target is built from it.\n")

# GCC refuses a precompiled header when a macro it saw is defined differently,
# and some pkg-config modules add -pthread (_REENTRANT): every user and maker of
# the header gets it, so all agree.
function(bm_pch_flags target)
  target_compile_options(${target} PRIVATE -pthread)
  if(CCACHE_PROGRAM)
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# bm_pch_holder(<name> <PIC|PIE> HEADERS <headers...> LIBS <libs...>): an
# object library that only makes the precompiled header, compiled with the
# usage requirements (definitions) of <libs> like the targets that reuse it.
function(bm_pch_holder name mode)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS;LIBS")
  if(NOT BRINDLEMOOR_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_BINARY_DIR}/bm_pch_empty.cpp)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_precompile_headers(${name} PRIVATE ${arg_HEADERS})
  if(mode STREQUAL "PIE")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  bm_pch_flags(${name})
endfunction()

# bm_use_pch(<target> <holder>): builds <target> with the holder's header.
function(bm_use_pch target holder)
  if(NOT BRINDLEMOOR_PCH OR NOT TARGET ${holder})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
  bm_pch_flags(${target})
endfunction()

bm_pch_holder(bm_pch_lib PIC HEADERS ${BM_PCH_COMMON}
              LIBS fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)

# Helpers shared by every package's CMakeLists.txt.
#
#   kuv_library(NAME SOURCES a.cpp b.cpp DEPS other_lib ...)
#   kuv_test(NAME SOURCES a_test.cpp DEPS lib ... [CONCURRENCY] [E2E] [RELEASE] [TIMEOUT s])
#   kuv_bench(NAME SOURCES b.cpp DEPS lib ...)
#
# The fuzz build (clang) also checks the lock annotations of every library
# that uses them (see kuv_thread_safety_check below).
#
# Unit tests carry the label "unit"; CONCURRENCY adds "concurrency" (run again
# under ThreadSanitizer). E2E marks tests that run the built kuv program
# (label "e2e"): they run in the release build, and those marked CONCURRENCY
# too run again under ThreadSanitizer against that build's kuv ("e2e" and
# "concurrency"). RELEASE marks unit tests that can only run in the static
# release build: it builds them there even when the other unit tests are off,
# and never under a sanitizer.
#
# Every test program exits with kuv_test_skip_code when it skipped a test and
# failed none, and ctest reports it as skipped (cmake/gtest_main.cpp).

find_package(Threads REQUIRED)

# A unity build compiles each source as an included file, and GCC then warns
# of every type there that holds a type of the file's anonymous namespace, as
# it would for such a type in a header; in a source file that is as intended.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

if(KUV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KUV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KUV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KUV_SANITIZE must be '', address or thread")
endif()

# The release program links everything statically; sanitizer runtimes cannot.
if(KUV_SANITIZE STREQUAL "" AND NOT KUV_FUZZ)
  set(KUV_STATIC ON)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  # Every function and object in a section of its own, so the linker drops
  # what nothing reaches. The unwind tables of what stays are kept: panics and
  # the stack dump unwind with them.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
else()
  set(KUV_STATIC OFF)
endif()

# The test programs of the optimised release build compile unoptimised: the
# end-to-end tests spend their time waiting on the program they run, so the
# optimiser buys them nothing and costs two fifths of their compile. The
# sanitizer builds keep their own levels (TSan's tests race for real at -O1).
set(KUV_TEST_COMPILE_OPTIONS "")
if(KUV_STATIC)
  set(KUV_TEST_COMPILE_OPTIONS -O0)
endif()

find_library(KUV_UTF8PROC_LIB utf8proc REQUIRED)
# Token signatures: libsodium; the favicon client's TLS: BearSSL. OpenSSL is
# for tests only (they sign tokens), and so is RE2 (an end-to-end test's
# patterns); the program links neither.
find_library(KUV_SODIUM_LIB sodium REQUIRED)
find_library(KUV_BEARSSL_LIB bearssl REQUIRED)
find_library(KUV_CRYPTO_LIB crypto REQUIRED)
find_library(KUV_RE2_LIB re2 REQUIRED)

# One precompiled header for all libraries and one for all tests: the standard
# library, fmt, gtest and the JSON module are parsed once per build instead of
# once per file. A file whose flags do not match simply compiles without it.
# Off by default: a precompiled header's bytes differ from build to build, so
# every object built with one misses ccache in a fresh build directory or
# clone, which then compiles everything again; without it such a build takes
# every object from the cache. Worth turning on only where no cache serves.
set(KUV_PCH_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KUV_PCH_COMMON <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <tuple> <utility> <vector> <fmt/format.h>
    ${CMAKE_SOURCE_DIR}/pkg/base/result.h ${CMAKE_SOURCE_DIR}/pkg/json/json.h)
option(KUV_PCH "build with the precompiled headers" OFF)
if(NOT KUV_FUZZ AND KUV_PCH)
  # ccache caches files built with a precompiled header only when it sees the
  # header's inclusion in the preprocessed text (scripts/build sets its sloppiness).
  add_compile_options(-fpch-preprocess)
  add_library(kuv_lib_pch OBJECT EXCLUDE_FROM_ALL ${KUV_PCH_DIR}/pch.cpp)
  target_precompile_headers(kuv_lib_pch PRIVATE ${KUV_PCH_COMMON})
  if(KUV_TESTS)
    add_library(kuv_test_pch OBJECT EXCLUDE_FROM_ALL ${KUV_PCH_DIR}/pch.cpp)
    target_precompile_headers(kuv_test_pch PRIVATE ${KUV_PCH_COMMON} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(kuv_test_pch PRIVATE ${KUV_TEST_COMPILE_OPTIONS})
    target_link_libraries(kuv_test_pch PRIVATE GTest::gtest GTest::gmock)
  endif()
  # A precompiled header records the absolute paths of the headers it holds,
  # while ccache keys by paths relative to the checkout: a header cached from
  # another worktree would name that worktree's files. The headers themselves
  # are never cached; files built with them still are, keyed by their content.
  foreach(pch kuv_lib_pch kuv_test_pch)
    if(TARGET ${pch})
      set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER "")
    endif()
  endforeach()
endif()

# The thread-safety check: clang's analysis of the lock annotations
# (pkg/base/thread_annotations.h), as errors, over every library that uses
# them. It runs in the fuzz build, the one clang build, as the target
# thread_safety (part of that build's default): each annotated library's
# sources are compiled once more, unoptimised and without sanitizers, which
# costs a fraction of the instrumented build; tests are not compiled. A
# library counts as annotated when one of its sources, or a header beside
# them, includes pkg/base/mutex.h or pkg/base/thread_annotations.h. The
# target first makes sure the check still catches a violation
# (cmake/thread_safety_probe.cpp).
if(KUV_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KUV_THREAD_SAFETY_FLAGS -Wthread-safety -Werror=thread-safety)
  set(probe ${CMAKE_CURRENT_LIST_DIR}/thread_safety_probe.cpp)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/thread_safety_probe.stamp
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DPROBE=${probe}
            -DSTAMP=${CMAKE_BINARY_DIR}/thread_safety_probe.stamp
            -P ${CMAKE_CURRENT_LIST_DIR}/thread_safety_probe.cmake
    DEPENDS ${probe} ${CMAKE_CURRENT_LIST_DIR}/thread_safety_probe.cmake
            ${CMAKE_SOURCE_DIR}/pkg/base/mutex.h ${CMAKE_SOURCE_DIR}/pkg/base/thread_annotations.h
    COMMENT "Checking that the thread-safety analysis catches a violation")
  add_custom_target(thread_safety ALL DEPENDS ${CMAKE_BINARY_DIR}/thread_safety_probe.stamp)
endif()

function(kuv_thread_safety_check name)
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(annotated OFF)
  foreach(f IN LISTS ARGN headers)
    get_filename_component(path ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(STRINGS ${path} hits REGEX "#include \"pkg/base/(mutex|thread_annotations)\\.h\"")
    if(hits)
      set(annotated ON)
      break()
    endif()
  endforeach()
  if(NOT annotated)
    # Read again when one of them changes, so that a library that starts
    # using the annotations is checked from its next build on.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN} ${headers})
    return()
  endif()
  # Not linked to the library's dependencies: that would build them, with
  # the fuzz flags, first. Their headers are found from the top directory.
  add_library(${name}_thread_safety OBJECT EXCLUDE_FROM_ALL ${ARGN})
  get_property(opts TARGET ${name}_thread_safety PROPERTY COMPILE_OPTIONS)
  list(FILTER opts EXCLUDE REGEX "^-fsanitize")
  set_property(TARGET ${name}_thread_safety PROPERTY COMPILE_OPTIONS ${opts} -O0 -g0 ${KUV_THREAD_SAFETY_FLAGS})
  add_dependencies(thread_safety ${name}_thread_safety)
endfunction()

function(kuv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(TARGET thread_safety)
    kuv_thread_safety_check(${name} ${ARG_SOURCES})
  endif()
  # Sanitizer and fuzz builds compile only what their tests or fuzz targets use.
  if(KUV_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  if(TARGET kuv_lib_pch)
    target_precompile_headers(${name} REUSE_FROM kuv_lib_pch)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

set(kuv_test_skip_code 77)
if(KUV_TESTS AND NOT KUV_FUZZ)
  add_library(kuv_gtest_main STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/gtest_main.cpp)
  target_link_libraries(kuv_gtest_main PUBLIC GTest::gtest)
endif()

function(kuv_test name)
  if(NOT KUV_TESTS OR KUV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY;E2E;RELEASE" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(ARG_E2E AND ARG_RELEASE)
    message(FATAL_ERROR "kuv_test(${name}): E2E and RELEASE exclude each other")
  endif()
  if(NOT KUV_UNIT_TESTS AND NOT ARG_E2E AND NOT (ARG_RELEASE AND KUV_STATIC))
    return()
  endif()
  if(KUV_SANITIZE STREQUAL "thread" AND NOT ARG_CONCURRENCY)
    return()
  endif()
  # End-to-end tests run the program of their own build: the static one, or
  # ThreadSanitizer's for those that promise a concurrency run.
  if(ARG_E2E AND KUV_SANITIZE STREQUAL "address")
    return()
  endif()
  if(ARG_RELEASE AND NOT KUV_STATIC)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KUV_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest kuv_gtest_main GTest::gmock)
  if(TARGET kuv_test_pch)
    target_precompile_headers(${name} REUSE_FROM kuv_test_pch)
  endif()
  set(labels unit)
  if(ARG_E2E)
    set(labels e2e)
    add_dependencies(${name} kuv)
  endif()
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    SKIP_RETURN_CODE ${kuv_test_skip_code}
    ENVIRONMENT "KUV_BINARY=${CMAKE_BINARY_DIR}/kuv;KUV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KUV_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

function(kuv_bench name)
  if(NOT KUV_BENCH OR NOT KUV_SANITIZE STREQUAL "" OR KUV_FUZZ)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

if(KUV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# kuv_fuzz(NAME SOURCES f.cpp DEPS lib ...): a libFuzzer target, built only with KUV_FUZZ.
function(kuv_fuzz name)
  if(NOT KUV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

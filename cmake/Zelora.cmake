# Build conventions shared by every folder.
#
# A subsystem folder holds include/ (public headers), src/ (sources and
# private headers), tests/ (*_test.cpp, one GoogleTest executable per folder),
# bench/ (*.cpp, one Google Benchmark executable per folder) and fuzz/
# (*_fuzz.cpp, one libFuzzer executable per file).

set(ZELORA_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(ZELORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The undefined-behaviour checks swell Eigen's one-line evaluators past
  # what clang's inliner takes, so every coefficient of every 3x3 product
  # became a call: the calibration solves ran four times slower than with
  # them inlined. Eigen lets its "strong inline" be defined; forcing it
  # changes no check, each still stands in the inlined code.
  add_compile_definitions("EIGEN_STRONG_INLINE=inline __attribute__((always_inline))")
endif()

if(ZELORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELORA_FUZZ needs clang")
  endif()
endif()

# Coverage instrumentation (a call on every comparison) for everything the
# fuzz targets reach, and only that: tests, tools and the folders no fuzz
# target links run without it. The calibration solvers are fuzzed (zq_calib,
# zq_ik and the kinematics under them), so every solve a test runs carries
# it: about a fifth of the calibration test programs' CPU time (77 of 415
# CPU-seconds on one core). Copies of those libraries instrumented for the
# fuzz targets alone would compile their 52 objects twice, 233 CPU-seconds
# more on a cold build, which costs a cold run more than the tests save.
# Called once every target exists, from the top-level CMakeLists.txt.
function(zelora_instrument_fuzzed_code)
  if(NOT ZELORA_FUZZ)
    return()
  endif()
  get_property(todo GLOBAL PROPERTY ZELORA_FUZZ_TARGETS)
  set(seen)
  while(todo)
    list(POP_FRONT todo target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      list(APPEND todo ${aliased})
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      get_target_property(deps ${target} LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endif()
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
    list(TRANSFORM todo REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
  endwhile()
endfunction()

if(ZELORA_BENCHMARKS)
  add_custom_target(run_benchmarks)
endif()

# Unity builds: a program's or library's sources compiled a few to a unit,
# so that the headers they share (GoogleTest, Qt, Eigen, the folder's own)
# are parsed once per unit instead of once per file. Small batches keep the longest
# unit short, which a many-core build waits for, and an edit recompiles only
# its own batch. The files of a unit share one scope: a file whose helpers
# have a name another file of its program uses keeps them in a namespace
# named after itself.
option(ZELORA_UNITY "Compile programs and libraries as unity builds" ON)
set(ZELORA_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity unit")

# zelora_unity(<target>): compile <target> as a unity build (when enabled).
# A file that cannot share a unit is left out with SKIP_UNITY_BUILD_INCLUSION,
# and so is one whose file-local function would overload another file's of the
# same name: in one unit a call could pick the other file's.
function(zelora_unity target)
  if(ZELORA_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ZELORA_UNITY_BATCH_SIZE})
  endif()
endfunction()

# zelora_library(<name> [SHARED] [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Globs the folder's src/ and include/; the public include directory is
# include/ so callers write #include <zelora_magsensor/...>.
function(zelora_library name)
  cmake_parse_arguments(ARG "SHARED" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  file(GLOB_RECURSE hdrs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h ${CMAKE_CURRENT_SOURCE_DIR}/src/*.h)
  if(NOT srcs)
    # Header-only so far: callers still get the include path and deps.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${srcs} ${hdrs})
  else()
    add_library(${name} STATIC ${srcs} ${hdrs})
  endif()
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ZELORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Sanitizer settings for tests that open windows on an X server: libxkbcommon-x11
# hands strndup a keymap string that is not terminated within its buffer (a
# library fault the strict string checks report on every connection).
# The leak suppressions of such tests stand in their main
# (__lsan_default_suppressions), since the test discovery passes on only one
# environment variable per test.
# intercept_tls_get_addr=0: this clang's sanitizer runtime sizes a library's
# dynamic thread-local block (Mesa's LLVM has one, malloc'd in the GUI thread)
# by guessing: a block 16 bytes past a page start is taken to carry an old
# glibc's size header, and the allocator's chunk header in front of it is
# read as the block's bounds. The leak checker's tracer then scans that
# made-up range and dies at exit ("Tracer caught signal 11"), in about one
# run in eight on a loaded machine, and again on a re-run
# (tools/leakcheckenv shows it). Without the option the runtime does not
# track those blocks as extra roots: that could only add leak reports, never
# hide one, and no window or GL test reports one.
set(ZELORA_X11_TEST_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0:intercept_tls_get_addr=0")

# Window tests run with the leak checker; a run in which the checker itself
# failed, and reported no leak, is repeated once (the script tells the two
# apart).
function(zelora_retry_leak_checker_crash name)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/bin/bash;${PROJECT_SOURCE_DIR}/cmake/leak-check-retry.sh")
endfunction()

# zelora_tests(<name> [X11] [LIBS <targets...>] [ENV <VAR=value>])
# X11: the tests open windows on an X server (see ZELORA_X11_TEST_ENV).
# ENV: one variable; the test discovery drops every one after the first.
function(zelora_tests name)
  cmake_parse_arguments(ARG "X11" "" "LIBS;ENV" ${ARGN})
  if(ARG_X11)
    list(APPEND ARG_ENV ${ZELORA_X11_TEST_ENV})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  zelora_unity(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                             ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ZELORA_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    ZELORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ZELORA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test source parses GoogleTest and GoogleMock: once per program.
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
                                            "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>")
  if(ARG_X11)
    zelora_retry_leak_checker_crash(${name})
  endif()
  include(GoogleTest)
  # The discovery time-out goes before PROPERTIES, which takes every
  # argument after it as a test property.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()

# zelora_benchmarks(<name> [LIBS <targets...>]): nothing without ZELORA_BENCHMARKS.
function(zelora_benchmarks name)
  if(NOT ZELORA_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  zelora_unity(${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                             ${CMAKE_CURRENT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchutil benchmark::benchmark
                                        benchmark::benchmark_main)
  add_custom_target(run_${name} COMMAND ${name} --benchmark_counters_tabular=true
                    DEPENDS ${name} USES_TERMINAL)
  add_dependencies(run_benchmarks run_${name})
endfunction()

# zelora_hand_tool(<target>): a program a developer runs by hand and no test
# starts; left out of the default build without ZELORA_HAND_TOOLS.
function(zelora_hand_tool target)
  if(NOT ZELORA_HAND_TOOLS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# zelora_fuzzers([LIBS <targets...>]): one libFuzzer executable per fuzz/*_fuzz.cpp,
# each run for ZELORA_FUZZ_SECONDS as a ctest test (seed corpus: fuzz/corpus/<name>/).
function(zelora_fuzzers)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ZELORA_FUZZ)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    set_property(GLOBAL APPEND PROPERTY ZELORA_FUZZ_TARGETS ${name})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    set(seed ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(dirs ${work})
    if(IS_DIRECTORY ${seed})
      list(APPEND dirs ${seed})
    endif()
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}
             COMMAND $<TARGET_FILE:${name}> -max_total_time=${ZELORA_FUZZ_SECONDS}
                     -seed=1 -rss_limit_mb=2048 -print_final_stats=1 ${dirs})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()

# zelora_lay_out_mlp(<target>): lays out beside a test or bench program what
# the fingertip predictor looks for: an "mlp" folder with a stand-in network
# for every hand and finger and both hands' scaler files, and the inference
# runtime's stand-in library (fake_tflite, built with the runtime's tests).
# The stand-ins predict nothing real, so a program users run never gets them:
# it finds the trained networks and the real runtime beside it, or reports
# the predictor unavailable and tracks without it.
function(zelora_lay_out_mlp target)
  if(NOT target MATCHES "_(tests|bench)$")
    message(FATAL_ERROR "zelora_lay_out_mlp: ${target} is neither a test nor a bench program")
  endif()
  if(NOT TARGET ${target} OR NOT TARGET fake_tflite)
    return()
  endif()
  # Named from the project root: the callers live in other folders.
  set(data ${PROJECT_SOURCE_DIR}/device/tests/data)
  set(dir $<TARGET_FILE_DIR:${target}>/mlp)
  set(copies)
  foreach(side IN ITEMS left right)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
                               ${data}/stand_in_scaler_params.json ${dir}/${side}_scaler_params.json)
    foreach(finger IN ITEMS thumb index middle ring little)
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
                                 ${data}/stand_in_finger_model.tflite
                                 ${dir}/mlp_${side}_${finger}_model_float32.tflite)
    endforeach()
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    ${copies}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:fake_tflite>
            $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:fake_tflite>
    VERBATIM)
  add_dependencies(${target} fake_tflite)
endfunction()

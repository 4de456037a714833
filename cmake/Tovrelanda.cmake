# Shared build settings and the helpers every library uses.

add_library(tov_options INTERFACE)
target_compile_definitions(tov_options INTERFACE
  ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1 ASIO_NO_DEPRECATED=1)
target_compile_options(tov_options INTERFACE -Wall -Wextra -Wpedantic
  -Wno-c99-designator)
if(TOVRELANDA_WERROR)
  target_compile_options(tov_options INTERFACE -Werror)
endif()
if(TOVRELANDA_SANITIZE)
  target_compile_options(tov_options INTERFACE -fsanitize=${TOVRELANDA_SANITIZE}
    -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tov_options INTERFACE -fsanitize=${TOVRELANDA_SANITIZE})
endif()
target_link_libraries(tov_options INTERFACE Threads::Threads)

# Where tests and benchmarks find their peers and fixtures. The two folders are
# compiled into this one library only: a definition on every test would make
# each object differ between two clones, and the build cache could not serve a
# fresh clone from a developer's objects.
if(TOVRELANDA_TESTS OR TOVRELANDA_BENCH)
  add_library(tov_test_paths STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_paths.cpp)
  target_link_libraries(tov_test_paths PRIVATE tov_options)
  target_include_directories(tov_test_paths PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(tov_test_paths PRIVATE
    TOV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endif()

# tov_library(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Sources are src/**/*.cpp of the calling folder, the interface is include/.
# A library without sources yet is an interface library.
function(tov_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC tov_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE tov_options ${A_DEPS})
  endif()
endfunction()

# tov_test(<target> LABELS <label>... SOURCES <files>... [LIBS <targets>...]
#          [INCLUDES <dirs>...] [TIMEOUT <seconds>]
#          [APART <gtest filter> APART_LABEL <label>])
# One GoogleTest executable; every test in it carries the given labels so an
# area runs alone with `ctest -L <label>`. The tests matching APART carry
# APART_LABEL as well: one the default run leaves out (`ctest -LE <label>`),
# for a test this machine can never run, rather than count it as skipped.
function(tov_test name)
  cmake_parse_arguments(A "" "TIMEOUT;APART;APART_LABEL" "LABELS;SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT TOVRELANDA_TESTS)
    return()
  endif()
  if(NOT A_LABELS)
    message(FATAL_ERROR "tov_test(${name}): every test needs a LABELS area")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tov_options tov_test_paths ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # tests/support holds the helpers the tests of several libraries share.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${A_INCLUDES})
  # gtest_discover_tests cannot carry a list into a property, so a test of
  # several areas gets one label naming them all ("session+e2e"); `ctest -L`
  # takes a regular expression, so `-L session` and `-L e2e` both select it.
  list(JOIN A_LABELS "+" labels)
  if(A_APART)
    if(NOT A_APART_LABEL)
      message(FATAL_ERROR "tov_test(${name}): APART needs an APART_LABEL")
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${A_APART}"
      PROPERTIES LABELS "${labels}+${A_APART_LABEL}" TIMEOUT ${A_TIMEOUT})
    set(rest "-${A_APART}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER "${rest}"
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# tov_fuzz(<name> SOURCE <file> CORPUS <dir> LABELS <label>... LIBS <targets>...)
# With TOVRELANDA_FUZZ the target is a libFuzzer binary; in every test build the
# same entry point is linked with a driver that replays the seed corpus, so the
# corpus runs as an ordinary test.
function(tov_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "LABELS;LIBS" ${ARGN})
  if(TOVRELANDA_FUZZ)
    # scripts/fuzz reads this list to run every target over its seeds.
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz_targets.txt "${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name} ${A_CORPUS}\n")
    add_executable(fuzz_${name} ${A_SOURCE})
    target_link_libraries(fuzz_${name} PRIVATE tov_options ${A_LIBS})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
  if(TOVRELANDA_TESTS)
    add_executable(replay_${name} ${A_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE tov_options ${A_LIBS})
    target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_test(NAME fuzz_replay.${name} COMMAND replay_${name} ${A_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300)
  endif()
endfunction()

# tov_bench(<name> SOURCES <files>... LIBS <targets>...)
# A Google Benchmark binary (sources live under bench/); it prints its figures
# when run by hand or by scripts/bench. Benchmarks are never tests.
function(tov_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVRELANDA_BENCH)
    return()
  endif()
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE tov_options tov_test_paths ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tov_umbrella(<name>) — for a library made of modules (corvex, morvane_core,
# morvane_app). Every src/<module>/CMakeLists.txt of the calling folder builds
# one module library <name>_<module> with tov_module(); <name> is an interface
# library that links them all. A module's headers live in
# include/<name>/<module>/, and each module sees only its own headers and
# those of the modules and libraries it links (see tov_module). Every
# tests/<module>/CMakeLists.txt registers that module's tests and fuzz
# targets, after every module exists.
function(tov_umbrella name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE tov_options)
  set(TOV_UMBRELLA ${name})
  set(TOV_UMBRELLA_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/src/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      get_filename_component(module ${child} NAME)
      add_subdirectory(${child})
      target_link_libraries(${name} INTERFACE ${name}_${module})
    endif()
  endforeach()
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tov_module([DEPS <targets>...] [PRIVATE_DEPS <targets>...]) — inside
# src/<module>/CMakeLists.txt of an umbrella: builds <umbrella>_<module> from
# the folder's *.cpp (an interface library while it has none).
#
# The module's public include directory is a folder of the build tree that
# holds one link, <umbrella>/<module>, to the module's header folder: the
# public path stays "<umbrella>/<module>/x.hpp", but a module (and whoever
# links it) sees the headers of exactly the modules it links, so an include
# of an undeclared module, or a dependency loop, fails the build.
function(tov_module)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(target ${TOV_UMBRELLA}_${module})
  set(headers ${TOV_UMBRELLA_INCLUDE}/${TOV_UMBRELLA}/${module})
  set(root ${PROJECT_BINARY_DIR}/module_include/${TOV_UMBRELLA}_${module})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    set(scope PUBLIC)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC tov_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
    target_link_libraries(${target} INTERFACE tov_options ${A_DEPS})
  endif()
  if(IS_DIRECTORY ${headers})
    file(MAKE_DIRECTORY ${root}/${TOV_UMBRELLA})
    file(CREATE_LINK ${headers} ${root}/${TOV_UMBRELLA}/${module} SYMBOLIC)
    target_include_directories(${target} ${scope} ${root})
  endif()
endfunction()

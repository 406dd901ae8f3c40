# Shared compile settings and the helpers every folder uses to declare its targets.

add_library(tessary_options INTERFACE)
target_compile_options(tessary_options INTERFACE -Wall -Wextra)
if(TESSARY_WERROR)
  target_compile_options(tessary_options INTERFACE -Werror)
endif()
# lld links the test executables in less than half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TESSARY_HAVE_LLD)
if(TESSARY_HAVE_LLD)
  target_link_options(tessary_options INTERFACE -fuse-ld=lld)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio allocates coroutine frames from a per-thread cache (aligned_alloc underneath) and frees
  # them through the frame's own operator delete; GCC 12 reports that pairing as mismatched
  # wherever it inlines both ends.
  target_compile_options(tessary_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates std::expected on a concepts level that older clang does not announce,
  # although clang 16 implements everything the header needs.
  target_compile_options(tessary_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L>)
endif()
if(TESSARY_SANITIZE)
  target_compile_options(tessary_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessary_options INTERFACE -fsanitize=address,undefined)
endif()
if(TESSARY_TSAN)
  # -Wno-tsan: Asio's fences are reported as unsupported; its strands and scheduler synchronise
  # with mutexes and atomics that ThreadSanitizer does see.
  target_compile_options(tessary_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                   -Wno-tsan)
  target_link_options(tessary_options INTERFACE -fsanitize=thread)
endif()
if(TESSARY_FUZZ)
  target_compile_options(tessary_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(tessary_options INTERFACE -fsanitize=address,undefined)
endif()

# tessary_library(NAME SOURCES ... [DEPS ...])
# One static library per source folder, named tessary_<folder>. DEPS are its link dependencies;
# project headers are included as "folder/file.hpp" from src/.
function(tessary_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tessary_options ${ARG_DEPS})
endfunction()

# tessary_test(NAME SOURCES ... [DEPS ...])
# One GoogleTest executable per folder, registered with CTest test by test.
function(tessary_test name)
  if(NOT TESSARY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tessary_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TESSARY_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARY_VECTORS_DIR="${PROJECT_SOURCE_DIR}/../shared/vectors")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# tessary_bench(NAME SOURCES ... [DEPS ...])
function(tessary_bench name)
  if(NOT TESSARY_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
                             ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tessary_options ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

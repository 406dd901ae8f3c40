# Shared compile settings and the helpers every folder uses to declare its targets.

add_library(tessary_options INTERFACE)
target_compile_options(tessary_options INTERFACE -Wall -Wextra)
# Every target compiles Asio the same way: inline Asio code built both with and without this
# flag ends up merged in one executable, and the linker's pick then runs one object file's
# code on another's objects.
target_compile_definitions(tessary_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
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
if(TESSARY_SANITIZE OR TESSARY_TSAN)
  # Each test executable of a sanitizer build carries some 300 MB of debug information; zlib
  # shrinks it to about a quarter, and the sanitizers' symbolizer reads it compressed.
  target_link_options(tessary_options INTERFACE -Wl,--compress-debug-sections=zlib)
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
  # Every test, and every program a test starts, reads the suppressions of tests/tsan.supp:
  # ctest sets TSAN_OPTIONS for itself when it reads the tests, and the tests inherit it.
  file(WRITE ${PROJECT_BINARY_DIR}/tsan_environment.cmake
       "set(ENV{TSAN_OPTIONS} \"suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp \$ENV{TSAN_OPTIONS}\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${PROJECT_BINARY_DIR}/tsan_environment.cmake)
endif()
if(TESSARY_FUZZ)
  target_compile_options(tessary_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                   -fno-sanitize-recover=undefined)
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
  target_link_libraries(${name} PRIVATE tessary_options ${ARG_DEPS} tessary_test_paths GTest::gmock
                                         GTest::gtest_main)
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

# tessary_fuzz(NAME SOURCES ... [DEPS ...])
# A reader of outside input checked on arbitrary bytes. SOURCES define LLVMFuzzerTestOneInput
# (and may define LLVMFuzzerInitialize); the seed corpus is the folder NAME_seeds beside the
# first source, and NAME.dict there, if present, is its dictionary.
# - The fuzz preset builds NAME as a libFuzzer executable (all of them: target `fuzzers`) and
#   writes fuzz/NAME.target in the build folder (executable, seeds, dictionary; one a line)
#   for scripts/fuzz.
# - Every other build links the same sources to a driver that calls the target on each seed,
#   registered with CTest as NAME_replay, so a broken property fails without a clang build.
function(tessary_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(GET ARG_SOURCES 0 first)
  cmake_path(ABSOLUTE_PATH first BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  cmake_path(GET first PARENT_PATH home)
  set(seeds ${home}/${name}_seeds)
  set(dict ${home}/${name}.dict)
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "${name}: no seed corpus at ${seeds}")
  endif()
  if(NOT EXISTS ${dict})
    set(dict "")
  endif()
  if(TESSARY_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${name})
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz/${name}.target
         CONTENT "$<TARGET_FILE:${name}>\n${seeds}\n${dict}\n")
  elseif(TESSARY_BUILD_TESTS)
    set(name ${name}_replay)
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${seeds})
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tessary_options ${ARG_DEPS})
endfunction()

# tessary_pch_share()
# Called once every target exists. Each target that links the async library would otherwise
# build Asio's precompiled header for itself (some 15 s of compiler time and 150 MB of disk per
# target); instead libraries reuse the async library's and executables that of a small host
# executable (GCC refuses a header made with -fPIC in a -fPIE compile). The flags of every
# target come from tessary_options, so the headers stay valid; -Winvalid-pch would say if not.
function(tessary_pch_share)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  _tessary_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(host tessary_pch_host)
    elseif(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set(host tessary_base_async)
    else()
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(target STREQUAL host OR target STREQUAL "tessary_base_async" OR own)
      continue()
    endif()
    _tessary_links(linked ${target} tessary_base_async)
    if(linked)
      set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${host})
    endif()
  endforeach()
endfunction()

function(_tessary_targets_below out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tessary_targets_below(below ${sub})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through other targets of the project.
function(_tessary_links out target wanted)
  get_property(known GLOBAL PROPERTY _tessary_links_${target} SET)
  if(known)
    get_property(result GLOBAL PROPERTY _tessary_links_${target})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _tessary_links_${target} FALSE)  # cuts cycles
  set(result FALSE)
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS direct interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" lib "${lib}")
    if(lib STREQUAL wanted)
      set(result TRUE)
      break()
    endif()
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    _tessary_links(below ${lib} ${wanted})
    if(below)
      set(result TRUE)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _tessary_links_${target} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

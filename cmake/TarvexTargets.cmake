# Common settings for every target of the project.
# g++ 12 reports false positives on moved std::optional values ("maybe uninitialized") and on
# the frames of Asio coroutines ("mismatched new/delete").
set(TARVEX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized -Wno-mismatched-new-delete)

# Linking is most of an incremental build: every program that carries a changed library is
# relinked. mold (else lld) links several times faster than the default ld.bfd, and split DWARF
# leaves the debug information in .dwo files beside the objects, out of the links. The
# instrumented builds keep whole debug information for their reports' stack traces.
find_program(TARVEX_MOLD mold)
find_program(TARVEX_LLD ld.lld)
if(TARVEX_SANITIZE AND TARVEX_LLD)
  # JavaScriptCore, built without RTTI, exports its own copy of the shared_ptr control block's
  # out-of-line members and calls them through that export. A program exports its copy too and
  # wins, so JavaScriptCore's objects would run through our instrumented copy, whose vptr check
  # finds no type information ("invalid vptr"). The version script keeps our copy to the program:
  # JavaScriptCore runs its own and our objects keep their checks. mold ignores the script for
  # symbols that a linked library defines; lld honours it.
  add_link_options(-fuse-ld=lld -Wl,--version-script=${PROJECT_SOURCE_DIR}/scripts/sanitizers/shared_ptr_local.map)
elseif(TARVEX_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(TARVEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# The compiler puts static constructors in .text.startup and cold paths in .text.unlikely. mold
# and lld mix them into .text in object order unless asked to keep them apart (ld.bfd keeps them
# apart by default), and then every start maps pages of code all over the program for the
# constructors of each object: the desktop program kept 11.0 MiB of its code mapped after
# start-up, 9.2 MiB with them grouped.
if(NOT TARVEX_SANITIZE AND (TARVEX_MOLD OR TARVEX_LLD))
  add_link_options(-Wl,-z,keep-text-section-prefix)
endif()
# Split DWARF leaves the debug information in .dwo files beside the objects; -gz compresses the
# debug sections of both (a .dwo to a fifth), and the links compress what reaches a program. g++
# 12 adds GNU pubnames sections to split DWARF objects whatever -gno-pubnames says: a linker
# turns them into a GDB index, or copies them, and either was more than half of every linked
# program. The compile launcher removes them from each object; gdb reads the names from the .dwo
# files instead (`set index-cache enabled on` keeps what it read for the next start).
if(NOT TARVEX_SANITIZE AND NOT TARVEX_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  add_compile_options(-gsplit-dwarf -gz)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER sh ${PROJECT_SOURCE_DIR}/cmake/compile_without_pubnames.sh
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
  add_link_options(-Wl,--compress-debug-sections=zlib)
elseif(TARVEX_SANITIZE)
  # The instrumented objects carry line tables, function names and inlined frames (-g1), all that
  # a sanitizer report's stack trace reads, compressed too: the symbolizer reads compressed
  # sections. Instrumented code at -O2 with whole debug information took two and a half times
  # the compile of -Og -g1, and the instrumented tree was most of CI's build.
  set(TARVEX_SANITIZE_OPTIMIZATION -Og CACHE STRING "Optimisation of the instrumented libraries and programs")
  add_compile_options(${TARVEX_SANITIZE_OPTIMIZATION} -g1 -gz)
  add_link_options(-Wl,--compress-debug-sections=zlib)
elseif(TARVEX_FUZZ)
  # libFuzzer's usual build: -O1 with line tables, all that a crash's stack trace reads. At -O2
  # with whole debug information the fuzz targets' objects took a quarter more compile.
  add_compile_options(-O1 -gline-tables-only)
endif()

# Thin archives: an area's library names its objects instead of holding a second copy of them,
# which was a gigabyte of every build tree. Nothing outside the build tree reads them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# How many sources of a library or a test group share one unity source: more save compile time,
# fewer keep the rebuild after an edit to one file short. 1 compiles each on its own. Sources of
# one unity source share the parse of Asio, JSON and GoogleTest and, in the optimised libraries,
# the optimisation of every template instantiation they all use, which was most of a library's
# compile. A file included into another is a header to g++, which then warns of every coroutine
# frame that holds a type of an unnamed namespace; in a source file that is no fault.
set(TARVEX_UNITY_BATCH 8 CACHE STRING "Sources of a library or test group compiled together as one")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TARVEX_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# tarvex_library(NAME SOURCES...) makes one static library of an area.
function(tarvex_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Keep objects free of absolute paths so ccache hits across clones.
  target_compile_options(${name} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVEX_UNITY_BATCH})
endfunction()

# -O0 unless a build (the sanitizer build, say) asks for another level.
set(TARVEX_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation of the test programs' own sources")
# The test and benchmark programs' own sources carry line tables and function names, enough for
# a failure's or a sanitizer report's trace to name the test and its line; the types and local
# variables of whole debugging information were a large share of their compile. -g gives them
# back for a debugger. A build type without debugging information adds none.
set(TARVEX_TEST_DEBUG_INFO -g1 CACHE STRING "Debugging information of the test and benchmark programs' own sources")
set(TARVEX_TEST_DEBUG "")
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  set(TARVEX_TEST_DEBUG ${TARVEX_TEST_DEBUG_INFO})
endif()

# The outside headers that most test sources include, compiled once per tree into a precompiled
# header that every test group reads first: each test object parsed them anew, and most test
# sources are an object on their own or one of few. Only headers that never change here, so that
# an edit to one of the project's headers still rebuilds only the objects that include it. The
# header comes first in each compile, before the file of build paths (tarvex_paths_out_of_compiles),
# as a precompiled header must; hence the groups name it themselves rather than reusing the
# target's.
function(tarvex_test_precompiled_header out)
  if(NOT TARGET tarvex_test_pch)
    # A precompiled header's target needs a source of its own.
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests/tarvex_test_pch.cpp CONTENT "// The test groups' precompiled header.\n")
    add_library(tarvex_test_pch OBJECT ${PROJECT_BINARY_DIR}/tests/tarvex_test_pch.cpp)
    target_compile_options(tarvex_test_pch PRIVATE ${TARVEX_WARNINGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= ${TARVEX_TEST_OPTIMIZATION} ${TARVEX_TEST_DEBUG})
    target_link_libraries(tarvex_test_pch PRIVATE tarvex_core nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(tarvex_test_pch PRIVATE
      <gtest/gtest.h> <nlohmann/json.hpp>
      <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
      <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
      <algorithm> <atomic> <chrono> <expected> <filesystem> <fstream> <functional> <future> <map>
      <memory> <mutex> <optional> <set> <string> <string_view> <thread> <vector>)
  endif()
  get_target_property(dir tarvex_test_pch BINARY_DIR)
  set(${out} ${dir}/CMakeFiles/tarvex_test_pch.dir/cmake_pch.hxx PARENT_SCOPE)
endfunction()

# tarvex_test(NAME SOURCES... LIBS libs...) adds a group of GoogleTest sources to the one test
# program of the calling folder's area, <folder>_area_tests, registered with CTest. NAME is the
# group's object library: give it compile definitions and dependencies as to a program. A change
# to a library then relinks one program per area, not one per group. Groups of one area share a
# process image, so a source that two groups need is listed in one of them only.
function(tarvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVEX_UNITY_BATCH})
  tarvex_test_precompiled_header(header)
  target_compile_options(${name} PRIVATE -Winvalid-pch "SHELL:-include ${header}")
  # The header was made with core's definitions, and g++ reads it only where they stand alike.
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:tarvex_core,INTERFACE_COMPILE_DEFINITIONS>)
  # g++ lists none of the headers that a compile read from the compiled header, nor that file: each
  # source depends on it by name, so that it is made first and a change to it recompiles the group.
  # So do the unity sources, named as CMake names them.
  set(sources ${T_SOURCES})
  list(LENGTH sources count)
  set(last 0)
  if(TARVEX_UNITY_BATCH GREATER 0)
    math(EXPR last "(${count} - 1) / ${TARVEX_UNITY_BATCH}")
  endif()
  foreach(i RANGE ${last})
    list(APPEND sources ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/Unity/unity_${i}_cxx.cxx)
  endforeach()
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${header}.gch)
  # The test bodies themselves are not optimised: they are most of the build's compile time
  # (GoogleTest, coroutines, JSON) and gain nothing from it. The code under test, in the
  # libraries, keeps the build type's optimisation.
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= ${TARVEX_TEST_OPTIMIZATION} ${TARVEX_TEST_DEBUG})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC ${T_LIBS} GTest::gtest GTest::gmock)
  tarvex_area_test_program(program)
  target_link_libraries(${program} PRIVATE ${name})
  # An object library's objects reach only the targets that link it directly, not the program
  # that links this group: the program links such libraries itself.
  foreach(lib IN LISTS T_LIBS)
    if(TARGET ${lib})
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "OBJECT_LIBRARY")
        target_link_libraries(${program} PRIVATE ${lib})
      endif()
    endif()
  endforeach()
endfunction()

# The suite's time scale stretches ctest's time limits as it stretches the tests' own nets
# (support/time_net.hpp), so that one value raises every net of a slow or busy machine: the
# environment's value when the build is configured (scripts/build.sh configures on every build),
# else -DTARVEX_TEST_TIME_SCALE. As in the tests, a value that is no number of at least 1 is 1.
set(TARVEX_TEST_TIME_SCALE 1 CACHE STRING "Stretches every time limit of the tests")
if(DEFINED ENV{TARVEX_TEST_TIME_SCALE})
  set(TARVEX_TEST_TIME_SCALE "$ENV{TARVEX_TEST_TIME_SCALE}")
endif()

# tarvex_test_timeout(OUT SECONDS) sets OUT to SECONDS stretched by the suite's time scale.
function(tarvex_test_timeout out seconds)
  set(milli 1000)
  if(TARVEX_TEST_TIME_SCALE MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(whole ${CMAKE_MATCH_1})
    string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 fraction)
    math(EXPR scaled "${whole} * 1000 + 1${fraction} - 1000")
    if(scaled GREATER_EQUAL 1000)
      set(milli ${scaled})
    endif()
  endif()
  math(EXPR stretched "(${seconds} * ${milli} + 999) / 1000")
  set(${out} ${stretched} PARENT_SCOPE)
endfunction()

# tarvex_area_test_program(OUT) sets OUT to the test program of the calling folder's area,
# making it on first use. Its tests are listed when ctest starts (PRE_TEST), not after each link.
function(tarvex_area_test_program out)
  cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME area)
  set(program ${area}_area_tests)
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE GTest::gtest_main)
    # The area's name labels its tests, so that a run can pick areas (`ctest -L`).
    tarvex_test_timeout(discovery 60)
    tarvex_test_timeout(limit 300)
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery}
      PROPERTIES TIMEOUT ${limit} LABELS ${area})
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

# tarvex_benchmark(NAME SOURCES... LIBS libs...) makes one Google Benchmark executable (not a test).
function(tarvex_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS} ${TARVEX_TEST_DEBUG})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tarvex_area_module(LIBRARY ENTRY HEADER) plugs an area into the program where the area is
# defined: LIBRARY is its module library, ENTRY the function that returns its module
# (tarvex::chat::module) and HEADER the header that declares it (chat/module.hpp). The modules
# keep the order in which they were recorded, that is the order of the add_subdirectory lines.
# A minisign verification key built into the program (base64 of its public key file): the cache
# setting `setting`, else in test builds the test key in `fixture_dir`/pubkey.b64. A shipped build
# refuses the test key.
function(tarvex_signing_key out setting fixture_dir description)
  set(${setting} "" CACHE STRING "${description}")
  file(READ "${PROJECT_SOURCE_DIR}/${fixture_dir}/pubkey.b64" test_key)
  string(STRIP "${test_key}" test_key)
  set(key "${${setting}}")
  if(key STREQUAL "" AND TARVEX_BUILD_TESTS)
    set(key "${test_key}")
  endif()
  if(NOT TARVEX_BUILD_TESTS AND key STREQUAL test_key)
    message(FATAL_ERROR "${setting} is the test key: a shipped build needs the release key")
  endif()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

function(tarvex_area_module library entry header)
  set_property(GLOBAL APPEND PROPERTY TARVEX_MODULE_LIBRARIES ${library})
  set_property(GLOBAL APPEND PROPERTY TARVEX_MODULE_ENTRIES ${entry})
  set_property(GLOBAL APPEND PROPERTY TARVEX_MODULE_HEADERS ${header})
endfunction()

# tarvex_area_resources(TARGET...) records what an area ships beside the program (a custom
# target that places files, a helper program): the program depends on every recorded target, so
# an area's resources are built with it without the program's folder naming them.
function(tarvex_area_resources)
  set_property(GLOBAL APPEND PROPERTY TARVEX_AREA_RESOURCES ${ARGN})
endfunction()

# tarvex_shipped_program(TARGET...) records a program that ships (the program, or one placed
# beside it), so that the checks of what a built program links read every one.
function(tarvex_shipped_program)
  set_property(GLOBAL APPEND PROPERTY TARVEX_SHIPPED_PROGRAMS ${ARGN})
endfunction()

# tarvex_module_list(NAME) makes the object library NAME that defines app::area_modules() with
# every module recorded so far, in their order, and links their libraries. A program links one
# such list beside tarvex_app.
function(tarvex_module_list name)
  get_property(libraries GLOBAL PROPERTY TARVEX_MODULE_LIBRARIES)
  get_property(entries GLOBAL PROPERTY TARVEX_MODULE_ENTRIES)
  get_property(headers GLOBAL PROPERTY TARVEX_MODULE_HEADERS)
  set(includes "")
  foreach(header IN LISTS headers)
    string(APPEND includes "#include \"${header}\"\n")
  endforeach()
  set(calls "")
  foreach(entry IN LISTS entries)
    string(APPEND calls "        ${entry}(),\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(GENERATE OUTPUT ${source} CONTENT
"// Generated by tarvex_module_list() from the areas' tarvex_area_module() lines.
#include \"app/modules.hpp\"

${includes}
namespace tarvex::app {

std::span<dispatch::AreaModule const> area_modules()
{
    static dispatch::AreaModule const modules[] = {
${calls}    };
    return modules;
}

} // namespace tarvex::app
")
  add_library(${name} OBJECT ${source})
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PUBLIC tarvex_dispatch ${libraries})
endfunction()

# tarvex_paths_out_of_compiles(DIR) moves the compile definitions of DIR's targets (and of its
# folders') that name a file of the source or build tree, NAME="/abs/path", out of the compile
# commands: NAME becomes a constant of one generated source per target, the only compile that
# holds the path. ccache keys a compile by its command, so an absolute path in one made every
# compile of a clone at another path miss, and these test and benchmark sources were most of a
# warm build's time. The uses read NAME as before: a char array instead of a string literal.
function(tarvex_paths_out_of_compiles dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|OBJECT_LIBRARY|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    set(kept "")
    set(declarations "")
    set(constants "")
    string(MAKE_C_IDENTIFIER "${target}" space)
    foreach(definition IN LISTS definitions)
      set(name "")
      set(value "")
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value ${CMAKE_MATCH_2})
      endif()
      string(FIND "${value}" "${PROJECT_SOURCE_DIR}/" in_source)
      string(FIND "${value}" "${PROJECT_BINARY_DIR}/" in_build)
      string(FIND "${value}" "$<TARGET_FILE" target_file)
      if(name AND (in_source EQUAL 0 OR in_build EQUAL 0 OR target_file EQUAL 0 OR value STREQUAL PROJECT_SOURCE_DIR))
        # Another name than the definition's: that one is a macro here too.
        list(APPEND kept "${name}=::tarvex_build_paths::${space}::${name}_path")
        string(APPEND declarations "extern char const ${name}_path[];\n")
        string(APPEND constants "extern char const ${name}_path[] = \"${value}\";\n")
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(constants STREQUAL "")
      continue()
    endif()
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(header ${binary_dir}/build_paths/${target}.hpp)
    set(source ${binary_dir}/build_paths/${target}.cpp)
    file(CONFIGURE OUTPUT ${header} CONTENT
         "#pragma once\nnamespace tarvex_build_paths::${space} {\n${declarations}}\n")
    file(GENERATE OUTPUT ${source} CONTENT
         "#include \"${target}.hpp\"\nnamespace tarvex_build_paths::${space} {\n${constants}}\n")
    set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${kept}")
    target_sources(${target} PRIVATE ${source})
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    # SHELL: keeps the option with its file: CMake drops an option that a target already has.
    target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder IN LISTS folders)
    tarvex_paths_out_of_compiles(${folder})
  endforeach()
endfunction()

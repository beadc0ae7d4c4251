# Common settings for every target of the project.
# g++ 12 reports false positives on moved std::optional values ("maybe uninitialized") and on
# the frames of Asio coroutines ("mismatched new/delete").
set(TARVEX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized -Wno-mismatched-new-delete)

# tarvex_library(NAME SOURCES...) makes one static library of an area.
function(tarvex_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Keep objects free of absolute paths so ccache hits across clones.
  target_compile_options(${name} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endfunction()

# -O0 unless a build (the sanitizer build, say) asks for another level.
set(TARVEX_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation of the test programs' own sources")

# tarvex_test(NAME SOURCES... LIBS libs...) makes one GoogleTest executable registered with CTest.
function(tarvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The test bodies themselves are not optimised: they are most of the build's compile time
  # (GoogleTest, coroutines, JSON) and gain nothing from it. The code under test, in the
  # libraries, keeps the build type's optimisation.
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS} -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= ${TARVEX_TEST_OPTIMIZATION})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tarvex_benchmark(NAME SOURCES... LIBS libs...) makes one Google Benchmark executable (not a test).
function(tarvex_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${TARVEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# One library per folder of src/, one GoogleTest executable per folder of tests/, one
# benchmark executable per folder of bench/. Sources are globbed so that adding a file
# needs no edit here; CONFIGURE_DEPENDS re-globs on every build. A folder without sources
# yet gives an empty INTERFACE library (and no test or benchmark executable).

# Globs the .cpp and .h files of the current source folder and of the named subfolders.
function(_quill_glob_sources out)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub IN LISTS ARGN)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(patterns)
  foreach(dir IN LISTS dirs)
    list(APPEND patterns ${dir}/*.cpp ${dir}/*.h)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quill_add_library(<folder> [SUBDIRS <subfolders>...] [LINKS <targets>...])
# Creates target quill_<folder> from the .cpp and .h files of the current source folder and the
# named subfolders.
function(quill_add_library folder)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;LINKS" ${ARGN})
  _quill_glob_sources(sources ${ARG_SUBDIRS})
  list(FILTER sources INCLUDE REGEX "\\.cpp$|\\.h$")
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(cpp)
    add_library(quill_${folder} STATIC ${sources} ${ARG_UNPARSED_ARGUMENTS})
    target_include_directories(quill_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quill_${folder} PUBLIC ${ARG_LINKS})
  else()
    add_library(quill_${folder} INTERFACE ${sources})
    target_include_directories(quill_${folder} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quill_${folder} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# quill_add_test(<folder> [SUBDIRS <subfolders>...] [LINKS <targets>...] [PROPERTIES <name> <value>...])
# Creates test executable test_<folder> from tests/<folder>/*.cpp and its named subfolders; its
# tests carry the label <folder> (ctest -L) and the given test properties.
function(quill_add_test folder)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;LINKS;PROPERTIES" ${ARGN})
  _quill_glob_sources(sources ${ARG_SUBDIRS})
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    return()
  endif()
  add_executable(test_${folder} ${sources})
  target_link_libraries(test_${folder} PRIVATE quill_test_support ${ARG_LINKS})
  gtest_discover_tests(test_${folder}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${folder} ${ARG_PROPERTIES})
endfunction()

# quill_add_benchmark(<folder> [LINKS <targets>...])
# Creates bench_<folder> from bench/<folder>/*.cpp (Google Benchmark) and the shared
# bench/BenchMain.cpp, which runs them inside a QCoreApplication. Not run by the tests.
function(quill_add_benchmark folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    return()
  endif()
  add_executable(bench_${folder} ${sources} ${PROJECT_SOURCE_DIR}/bench/BenchMain.cpp)
  target_link_libraries(bench_${folder} PRIVATE benchmark::benchmark ${ARG_LINKS})
endfunction()

# One library per folder of src/, one GoogleTest executable per folder of tests/.
# Sources are globbed so that adding a file needs no edit here; CONFIGURE_DEPENDS
# re-globs on every build.

# quill_add_library(<folder> [LINKS <targets>...])
# Creates target quill_<folder> from src/<folder>/*.cpp (and src/<folder>/linux/*.cpp).
function(quill_add_library folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.h)
  add_library(quill_${folder} STATIC ${sources})
  target_include_directories(quill_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quill_${folder} PUBLIC ${ARG_LINKS})
endfunction()

# quill_add_test(<folder> [LINKS <targets>...])
# Creates test executable test_<folder> from tests/<folder>/*.cpp.
function(quill_add_test folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(test_${folder} ${sources})
  target_link_libraries(test_${folder} PRIVATE quill_test_support ${ARG_LINKS})
  gtest_discover_tests(test_${folder}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# A clipboard owner in a program of its own (slow, silent, a selection, a clipboard manager) for
# the insertion-turn tests.
add_executable(x11_turn_owner ${CMAKE_CURRENT_LIST_DIR}/TurnOwner.cpp)
target_link_libraries(x11_turn_owner PRIVATE X11::X11)
add_dependencies(test_x11 x11_turn_owner)
target_compile_definitions(test_x11 PRIVATE QUILL_X11_TURN_OWNER="$<TARGET_FILE:x11_turn_owner>")

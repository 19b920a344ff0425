pocklet_fuzz_target(helper_command_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper_command_line.cpp LIBS device_helper)

pocklet_fuzz_target(helper_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/helper_frame.cpp LIBS pocklet_device)

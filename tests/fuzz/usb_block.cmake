pocklet_fuzz_target(usb_block SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_block.cpp LIBS vrel2_host)

pocklet_fuzz_target(usb_request_framing SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_request_framing.cpp LIBS vrel2_host)

pocklet_fuzz_target(ir_nearby_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/ir_nearby_stream.cpp LIBS vrel2_host)

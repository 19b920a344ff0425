pocklet_fuzz_target(sync_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_packet.cpp LIBS pocklet_sync)

pocklet_fuzz_target(manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp LIBS update_client)

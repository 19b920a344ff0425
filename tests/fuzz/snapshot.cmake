pocklet_fuzz_target(snapshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp LIBS vrel2_core)

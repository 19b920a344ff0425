pocklet_fuzz_target(log_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_filter.cpp LIBS common)

pocklet_fuzz_target(libpocklet_endpoint_replies
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/libpocklet_endpoint_replies.cpp LIBS pocklet Threads::Threads)

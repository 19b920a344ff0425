pocklet_fuzz_target(endpoint_port_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_port_files.cpp
  LIBS vrel2_host pocklet)

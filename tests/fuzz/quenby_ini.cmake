pocklet_fuzz_target(quenby_ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/quenby_ini.cpp LIBS pocklet_sync)

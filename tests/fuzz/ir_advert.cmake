pocklet_fuzz_target(ir_advert SOURCES ${CMAKE_CURRENT_LIST_DIR}/ir_advert.cpp LIBS vrel2_host)

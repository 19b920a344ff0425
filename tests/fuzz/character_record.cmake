pocklet_fuzz_target(character_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/character_record.cpp LIBS pocklet_flash)

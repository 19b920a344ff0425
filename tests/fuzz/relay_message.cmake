pocklet_fuzz_target(relay_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_message.cpp LIBS netplay)

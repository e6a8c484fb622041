corvale_fuzz(cli_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_fuzz.cpp LIBS corvale_cli)

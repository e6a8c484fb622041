corvale_fuzz(migrate_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/migrate_fuzz.cpp LIBS corvale_migrate)

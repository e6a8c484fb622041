corvale_fuzz(mysql_dsn_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mysql_dsn_fuzz.cpp LIBS corvale_mysql)

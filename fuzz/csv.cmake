corvale_fuzz(csv_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/csv_fuzz.cpp
             ${CMAKE_SOURCE_DIR}/ui/manage/csv.cpp LIBS corvale_base)

# libFuzzer target for the bounded JSON reader of the management API's bodies. Included by
# fuzz/CMakeLists.txt, which defines corvale_fuzz(); the reader is compiled again here on its
# own, without the rest of the management mode.
find_package(nlohmann_json REQUIRED)
corvale_fuzz(manage_json_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manage_json_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../ui/manage/bounded_json.cpp
  LIBS corvale_base nlohmann_json::nlohmann_json)

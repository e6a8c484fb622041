# libFuzzer targets for the configuration readers, one program per format, all built from
# config_reader_fuzz.cpp with the reader named by CORVALE_FUZZ_READER. Included by
# fuzz/CMakeLists.txt, which defines corvale_fuzz().
#
# The readers are compiled again here instead of linking corvale_config, so that TOML parsing
# comes from the header-only form of the library and is instrumented together with our code.

set(_config_dir ${CMAKE_CURRENT_LIST_DIR}/../lib/config)

find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)

add_library(corvale_config_fuzz_readers STATIC
  ${_config_dir}/value.cpp ${_config_dir}/store.cpp ${_config_dir}/readers.cpp
  ${_config_dir}/source_text.cpp ${_config_dir}/read_yaml.cpp ${_config_dir}/read_json.cpp
  ${_config_dir}/read_toml.cpp ${_config_dir}/read_properties.cpp
  ${_config_dir}/read_dotenv.cpp ${_config_dir}/read_ini.cpp ${_config_dir}/read_hcl.cpp)
target_compile_definitions(corvale_config_fuzz_readers PRIVATE TOML_HEADER_ONLY=1)
target_link_libraries(corvale_config_fuzz_readers
  PUBLIC corvale_base PRIVATE yaml-cpp nlohmann_json::nlohmann_json)

foreach(_format yaml json toml properties dotenv ini hcl)
  corvale_fuzz(config_${_format}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_reader_fuzz.cpp
    LIBS corvale_config_fuzz_readers
    DEFINES CORVALE_FUZZ_READER=read_${_format})
endforeach()

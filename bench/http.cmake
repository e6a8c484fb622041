# The HTTP layer's load-test server (bench/http/run.sh drives it beside nginx).
add_executable(http_page_server ${CMAKE_CURRENT_SOURCE_DIR}/http/page_server.cpp)
target_link_libraries(http_page_server PRIVATE corvale_http)

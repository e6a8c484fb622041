# The management mode under load (bench/manage.sh runs it against a running `corvale ui`).
add_executable(manage_bench ${CMAKE_CURRENT_LIST_DIR}/manage_bench.cpp)
target_link_libraries(manage_bench PRIVATE corvale_store)

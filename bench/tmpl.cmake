# Benchmark of the HTML renderer: rendering the index page from the cached template beside
# copying the finished page into a fresh buffer. Included by bench/CMakeLists.txt; build with
# -DCORVALE_BENCH=ON and run build/bench/tmpl_bench (it prints the ratio at the end).
add_executable(tmpl_bench ${CMAKE_CURRENT_LIST_DIR}/tmpl_bench.cpp)
target_link_libraries(tmpl_bench PRIVATE corvale_ui_pages benchmark::benchmark)

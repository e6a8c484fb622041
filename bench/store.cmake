# Benchmark of the store's record reads beside the MariaDB client library running the same
# prepared statements. Included by bench/CMakeLists.txt; build with -DCORVALE_BENCH=ON and run
# bench/store.sh, which starts a throwaway server (the program needs one).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVALE_BENCH_MARIADB REQUIRED libmariadb)
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_include_directories(store_bench SYSTEM PRIVATE ${CORVALE_BENCH_MARIADB_INCLUDE_DIRS})
target_link_libraries(store_bench PRIVATE corvale_store benchmark::benchmark)

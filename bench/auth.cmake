# Benchmarks of lib/auth: one password hash and check, 50 sign-ins at once (time and the peak of
# resident memory, with the default slots beside no limit), tokens and the throttle. Included by
# bench/CMakeLists.txt; build with -DCORVALE_BENCH=ON and run build/bench/auth_bench.
add_executable(auth_bench ${CMAKE_CURRENT_LIST_DIR}/auth_bench.cpp)
target_link_libraries(auth_bench PRIVATE corvale_auth benchmark::benchmark)

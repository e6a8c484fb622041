# Domains and mailboxes at the scale of a large mail host (bench/domains.sh runs it against a
# running `corvale ui`).
add_executable(domains_bench ${CMAKE_CURRENT_LIST_DIR}/domains_bench.cpp)
target_link_libraries(domains_bench PRIVATE corvale_store corvale_auth)

# The lists of a large host as an operator meets them (bench/domains.sh with CORVALE_BENCH_LISTS=1).
add_executable(lists_bench ${CMAKE_CURRENT_LIST_DIR}/lists_bench.cpp)
target_link_libraries(lists_bench PRIVATE corvale_auth)

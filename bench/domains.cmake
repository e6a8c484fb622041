# Domains and mailboxes at the scale of a large mail host (bench/domains.sh runs it against a
# running `corvale ui`).
add_executable(domains_bench ${CMAKE_CURRENT_LIST_DIR}/domains_bench.cpp)
target_link_libraries(domains_bench PRIVATE corvale_store corvale_auth)

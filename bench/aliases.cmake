# Aliases at the scale of a large mail host (bench/aliases.sh runs it against a running
# `corvale ui`).
add_executable(aliases_bench ${CMAKE_CURRENT_LIST_DIR}/aliases_bench.cpp)
target_link_libraries(aliases_bench PRIVATE corvale_store)

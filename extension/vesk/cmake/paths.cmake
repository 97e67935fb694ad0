# Walks: path traversals and regular path queries in the compiler, the NFA search behind
# vesk_rpq_walk, and its unit test.
target_sources(vesk_compiler PRIVATE
  src/compiler/walk_scan.cpp
  src/paths/path_sql.cpp
  src/paths/rpq_search.cpp)
target_sources(vesk_loadable PRIVATE src/paths/rpq_function.cpp)

add_executable(vesk_rpq_search_test test/rpq_search_test.cpp)
target_link_libraries(vesk_rpq_search_test PRIVATE vesk_compiler Threads::Threads)
target_compile_options(vesk_rpq_search_test PRIVATE ${VESK_WARNINGS})
target_include_directories(vesk_rpq_search_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test")
add_test(NAME vesk_rpq_search_test COMMAND vesk_rpq_search_test)

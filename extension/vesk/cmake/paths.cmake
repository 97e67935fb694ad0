# Walks: the NFA search behind vesk_rpq_walk and the SQL of path traversals, in their own library; the
# compiler's walks and regular path queries use it, and so does its unit test.
vesk_add_library(vesk_paths
  src/paths/path_sql.cpp
  src/paths/label_automaton.cpp
  src/paths/rpq_search.cpp)
target_link_libraries(vesk_paths PUBLIC vesk_sql)

target_sources(vesk_compiler PRIVATE src/compiler/walk_scan.cpp)
target_link_libraries(vesk_compiler PUBLIC vesk_paths)
target_sources(vesk_loadable PRIVATE src/paths/path_functions.cpp)

vesk_add_unit_test(vesk_rpq_search_test test/rpq_search_test.cpp vesk_paths Threads::Threads)

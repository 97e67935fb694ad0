# Walks: path traversals and regular path queries in the compiler, the NFA search behind
# vesk_rpq_walk, and its unit test.
target_sources(vesk_compiler PRIVATE
  src/compiler/walk_scan.cpp
  src/paths/path_sql.cpp
  src/paths/label_automaton.cpp
  src/paths/rpq_search.cpp)
target_sources(vesk_loadable PRIVATE src/paths/rpq_function.cpp)

vesk_add_unit_test(vesk_rpq_search_test test/rpq_search_test.cpp vesk_compiler Threads::Threads)

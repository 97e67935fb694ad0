# Incremental views: the rule parser and the view store (plain C++), and their SQL functions in the extension.
add_library(vesk_incremental_views STATIC
  src/incremental_views/column_values.cpp
  src/incremental_views/rule_parser.cpp
  src/incremental_views/relation.cpp
  src/incremental_views/rule_evaluation.cpp
  src/incremental_views/view_store.cpp
  src/incremental_views/view_changes.cpp)
target_include_directories(vesk_incremental_views PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_compile_options(vesk_incremental_views PRIVATE ${VESK_WARNINGS})
set_target_properties(vesk_incremental_views PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_sources(vesk_loadable PRIVATE src/incremental_views/incremental_view_functions.cpp)
target_link_libraries(vesk_loadable PRIVATE vesk_incremental_views)

vesk_add_unit_test(vesk_incremental_views_test test/incremental_views_test.cpp vesk_incremental_views)

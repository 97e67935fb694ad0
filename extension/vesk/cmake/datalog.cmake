# Datalog rules: the rule AST parser, dependencies, stratifier and evaluation plan (plain C++ on the query
# compiler), their SQL functions in the extension, and the unit test of the parser and stratifier.
add_library(vesk_datalog STATIC
  src/datalog/datalog_rule.cpp
  src/datalog/rule_dependencies.cpp
  src/datalog/stratifier.cpp
  src/datalog/rule_catalog.cpp
  src/datalog/rule_sql.cpp
  src/datalog/link_plan.cpp
  src/datalog/value_plan.cpp
  src/datalog/evaluation_plan.cpp)
target_include_directories(vesk_datalog PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(vesk_datalog PUBLIC vesk_compiler)
target_compile_options(vesk_datalog PRIVATE ${VESK_WARNINGS})
set_target_properties(vesk_datalog PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_sources(vesk_loadable PRIVATE src/datalog/datalog_functions.cpp)
target_link_libraries(vesk_loadable PRIVATE vesk_datalog)

vesk_add_unit_test(vesk_datalog_test test/datalog_test.cpp vesk_datalog Threads::Threads)

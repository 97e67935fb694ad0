# Graph algorithms: the compiler's graph calls and their SQL, the native algorithms behind
# vesk_graph_compute, and their unit test.
target_sources(vesk_compiler PRIVATE
  src/compiler/graph_call.cpp
  src/graph/graph_algorithms.cpp
  src/graph/graph_options.cpp
  src/graph/graph_sql.cpp)
target_sources(vesk_loadable PRIVATE src/graph/graph_function.cpp)

add_executable(vesk_graph_algorithms_test test/graph_algorithms_test.cpp)
target_link_libraries(vesk_graph_algorithms_test PRIVATE vesk_compiler Threads::Threads)
target_compile_options(vesk_graph_algorithms_test PRIVATE ${VESK_WARNINGS})
target_include_directories(vesk_graph_algorithms_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test")
add_test(NAME vesk_graph_algorithms_test COMMAND vesk_graph_algorithms_test)

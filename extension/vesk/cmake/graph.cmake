# Graph algorithms: the native algorithms behind vesk_graph_compute and the SQL of graph calls, in their
# own library; the compiler's graph calls use it, and so does its unit test.
vesk_add_library(vesk_graph
  src/graph/graph_algorithms.cpp
  src/graph/graph_connectivity.cpp
  src/graph/graph_centrality.cpp
  src/graph/graph_triangles.cpp
  src/graph/graph_communities.cpp
  src/graph/graph_options.cpp
  src/graph/graph_sql.cpp)
target_link_libraries(vesk_graph PUBLIC vesk_sql)

target_sources(vesk_compiler PRIVATE src/compiler/graph_call.cpp)
target_link_libraries(vesk_compiler PUBLIC vesk_graph)
target_sources(vesk_loadable PRIVATE src/graph/graph_functions.cpp src/native_runs/native_runs.cpp
  src/native_runs/native_run_functions.cpp)

vesk_add_unit_test(vesk_graph_algorithms_test test/graph_algorithms_test.cpp vesk_graph Threads::Threads)
vesk_add_unit_test(vesk_native_runs_test test/native_runs_test.cpp)
target_sources(vesk_native_runs_test PRIVATE src/native_runs/native_runs.cpp)
target_include_directories(vesk_native_runs_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")

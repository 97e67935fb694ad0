# Graph algorithms: the compiler's graph calls and their SQL, the native algorithms behind
# vesk_graph_compute, and their unit test.
target_sources(vesk_compiler PRIVATE
  src/compiler/graph_call.cpp
  src/graph/graph_algorithms.cpp
  src/graph/graph_options.cpp
  src/graph/graph_sql.cpp)
target_sources(vesk_loadable PRIVATE src/graph/graph_function.cpp src/native_runs/native_runs.cpp
  src/native_runs/native_run_functions.cpp)

vesk_add_unit_test(vesk_graph_algorithms_test test/graph_algorithms_test.cpp vesk_compiler Threads::Threads)

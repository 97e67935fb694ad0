# The optimisation solver over HiGHS: plain C++, shared by the extension and its unit test.
add_library(vesk_solver STATIC src/solver/formulation.cpp src/solver/solver.cpp src/solver/linearizer.cpp)
target_include_directories(vesk_solver PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_compile_options(vesk_solver PRIVATE ${VESK_WARNINGS})
target_link_libraries(vesk_solver PUBLIC vesk_compiler highs_static)
set_target_properties(vesk_solver PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_executable(vesk_solver_test test/solver_test.cpp)
target_link_libraries(vesk_solver_test PRIVATE vesk_solver)
target_compile_options(vesk_solver_test PRIVATE ${VESK_WARNINGS})
target_include_directories(vesk_solver_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test")
add_test(NAME vesk_solver_test COMMAND vesk_solver_test)

# The table function, in the loadable module.
target_sources(vesk_loadable PRIVATE src/solver/solve_function.cpp)
target_link_libraries(vesk_loadable PRIVATE vesk_solver)

add_executable(vesk_linearizer_test test/linearizer_test.cpp)
target_link_libraries(vesk_linearizer_test PRIVATE vesk_solver)
target_compile_options(vesk_linearizer_test PRIVATE ${VESK_WARNINGS})
target_include_directories(vesk_linearizer_test PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/test")
add_test(NAME vesk_linearizer_test COMMAND vesk_linearizer_test)

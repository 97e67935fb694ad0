# The optimisation solver over HiGHS: plain C++, shared by the extension and its unit tests. Without
# VESK_SOLVER the model is still read and linearised, and solving reports that the engine has no solver.
add_library(vesk_solver STATIC src/solver/formulation.cpp src/solver/key_index.cpp src/solver/kept_solutions.cpp
                                src/solver/linearizer.cpp src/solver/decision_variables.cpp
                                src/solver/linear_terms.cpp src/solver/constraint_rows.cpp
                                src/solver/link_sets.cpp)
target_include_directories(vesk_solver PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_compile_options(vesk_solver PRIVATE ${VESK_WARNINGS})
target_link_libraries(vesk_solver PUBLIC vesk_compiler)
set_target_properties(vesk_solver PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(VESK_SOLVER)
  target_sources(vesk_solver PRIVATE src/solver/solver.cpp)
  target_link_libraries(vesk_solver PUBLIC highs_static)
  vesk_add_unit_test(vesk_solver_test test/solver_test.cpp vesk_solver)
else()
  target_sources(vesk_solver PRIVATE src/solver/solver_unavailable.cpp)
endif()

# The table function, in the loadable module.
target_sources(vesk_loadable PRIVATE src/solver/solver_functions.cpp src/solver/kept_solution_functions.cpp)
target_link_libraries(vesk_loadable PRIVATE vesk_solver)

vesk_add_unit_test(vesk_linearizer_test test/linearizer_test.cpp vesk_solver)
vesk_add_unit_test(vesk_kept_solutions_test test/kept_solutions_test.cpp vesk_solver)
vesk_add_unit_test(vesk_link_sets_test test/link_sets_test.cpp vesk_solver)

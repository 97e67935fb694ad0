# Native model inference: the ONNX Runtime probe, the session component, the feature rebuild and the
# SQL functions, built into the loadable module. ONNX Runtime itself is opened with dlopen at run
# time; the module has no link-time dependency on it. Without the C API header (see
# OnnxRuntimeHeader.cmake) the functions are still registered and report that onnxruntime is not
# available.
include("${CMAKE_CURRENT_LIST_DIR}/OnnxRuntimeHeader.cmake")

# Plain C++ parts, shared by the module and the unit test.
add_library(vesk_inference_core STATIC
  src/inference/json_value.cpp
  src/inference/node_features.cpp
  src/inference/gnn_predictions.cpp)
target_include_directories(vesk_inference_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_compile_options(vesk_inference_core PRIVATE ${VESK_WARNINGS})
target_link_libraries(vesk_inference_core PUBLIC vesk_sql)
set_target_properties(vesk_inference_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(vesk_loadable PRIVATE
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/onnxruntime_probe.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/onnx_session.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/engine_select.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/runtime_access.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/table_functions.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/gnn_infer_function.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/quantile_regress_function.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/inference_functions.cpp")
if(NOT VESK_ONNXRUNTIME_INCLUDE_DIR STREQUAL "")
  set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/src/inference/onnx_session.cpp" PROPERTIES
    COMPILE_DEFINITIONS VESK_WITH_ONNXRUNTIME
    INCLUDE_DIRECTORIES "${VESK_ONNXRUNTIME_INCLUDE_DIR}")
endif()
target_link_libraries(vesk_loadable PRIVATE vesk_inference_core ${CMAKE_DL_LIBS})

vesk_add_unit_test(vesk_inference_test test/inference_test.cpp vesk_inference_core)

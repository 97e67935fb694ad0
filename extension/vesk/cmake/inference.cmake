# Native model inference: the ONNX Runtime probe and its SQL functions, built into the loadable module.
# ONNX Runtime itself is opened with dlopen at run time; the module has no link-time dependency on it.
target_sources(vesk_loadable PRIVATE
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/onnxruntime_probe.cpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/src/inference/inference_functions.cpp")
target_link_libraries(vesk_loadable PRIVATE ${CMAKE_DL_LIBS})

# Text functions with Python's meaning (case mapping, strict JSON): plain C++ in their own library, registered by
# the loadable module, with their unit test.
vesk_add_library(vesk_text_functions
  src/text_functions/python_case.cpp
  src/text_functions/python_json_check.cpp)

target_sources(vesk_loadable PRIVATE src/text_functions/text_functions.cpp)
target_link_libraries(vesk_loadable PRIVATE vesk_text_functions)

vesk_add_unit_test(vesk_text_functions_test test/text_functions_test.cpp vesk_text_functions)

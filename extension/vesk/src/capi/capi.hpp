// Thin RAII wrappers over DuckDB's C extension API:
//   LogicalType, Value              owned type and value handles (types.hpp)
//   StringInput, BoolOutput, VarcharOutput
//                                   reading VARCHAR arguments and writing results of a chunk (vector.hpp)
//   ScalarFunctionBuilder, function_extra_info, set_function_error
//                                   defining scalar functions and reporting their errors (scalar_function.hpp)
//   register_setting                adding a configuration option (setting.hpp)
//   Connection, QueryError          an owned connection running parameterised queries (connection.hpp)
#pragma once

#include "capi/connection.hpp"
#include "capi/scalar_function.hpp"
#include "capi/setting.hpp"
#include "capi/types.hpp"
#include "capi/vector.hpp"

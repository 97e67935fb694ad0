// Thin RAII wrappers over DuckDB's C extension API:
//   LogicalType, Value              owned type and value handles (types.hpp)
//   StringInput, BoolOutput, VarcharOutput
//                                   reading VARCHAR arguments and writing results of a chunk (vector.hpp)
//   ScalarFunctionBuilder, FunctionCall
//                                   defining scalar functions and reporting their errors (scalar_function.hpp)
//   register_setting                adding a configuration option (setting.hpp)
//   Connection, query_text_rows     a connection of the engine's own and parameterised queries (connection.hpp)
#pragma once

#include "capi/connection.hpp"
#include "capi/scalar_function.hpp"
#include "capi/setting.hpp"
#include "capi/types.hpp"
#include "capi/vector.hpp"

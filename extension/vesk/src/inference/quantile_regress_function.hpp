// vesk_onnx_quantile_regress(onnx_path, x_sql, y_sql): runs a tabular quantile regressor exported to
// ONNX. y_sql gives the n context targets (first column); x_sql gives id and features: its first n
// rows are the context, paired with y by position, the rest are predicted. The graph takes, by
// position, X_context float32 [n, F], y_context float32 [n] and X_test float32 [m, F], and its first
// output is float32 [m, 999]. Returns id BIGINT and quantiles DOUBLE[] per predicted row, in x order.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk::inference {

void RegisterQuantileRegressFunction(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk::inference

// Which connection is calling a scalar function: its bind records the caller's connection id as the
// call's bind data, and the function body reads it back.
#pragma once

#include "capi/api.hpp"

#include <cstdint>

namespace vesk::capi {

struct Caller {
	uint64_t connection_id = 0;
};

// A bind body (wrap it in capi::scalar_bind) that stores the Caller of the call.
void BindCaller(duckdb_bind_info info);

// The Caller that bind_caller stored for this call.
const Caller &CallerOf(duckdb_function_info info);

} // namespace vesk::capi

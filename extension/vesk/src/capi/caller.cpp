#include "capi/caller.hpp"

#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"

namespace vesk::capi {

void bind_caller(duckdb_bind_info info) {
	set_bind_data(info, Caller {ClientContext::of_bind(info).connection_id()});
}

const Caller &caller_of(duckdb_function_info info) {
	return bind_data<Caller>(info);
}

} // namespace vesk::capi

/*
 * Carries the connection id from bind to execution; both functions must use the same bind data
 * type, Caller.
 */
#include "capi/caller.hpp"

#include "capi/client_context.hpp"
#include "capi/scalar_function.hpp"

namespace vesk::capi {

void BindCaller(duckdb_bind_info info) {
	SetBindData(info, Caller {ClientContext::OfBind(info).ConnectionId()});
}

const Caller &CallerOf(duckdb_function_info info) {
	return BindData<Caller>(info);
}

} // namespace vesk::capi

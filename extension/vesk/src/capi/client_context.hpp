// The client context of the caller's connection, as a scalar function's bind sees it: which
// connection is calling, its settings, and the constant values of the call's arguments.
#pragma once

#include "capi/api.hpp"
#include "capi/handle.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::capi {

struct DestroyClientContext {
	void operator()(duckdb_client_context *context) const {
		duckdb_destroy_client_context(context);
	}
};

class ClientContext {
public:
	// The context of the connection whose statement is binding the scalar function call.
	static ClientContext OfBind(duckdb_bind_info info);
	// The context of the connection whose statement is binding a table function call.
	static ClientContext OfTableBind(duckdb_bind_info info);
	static ClientContext OfConnection(duckdb_connection connection);

	uint64_t ConnectionId() const;
	// The Boolean setting `name` as this connection sees it; `fallback` when it is unknown or NULL.
	bool BooleanSetting(const char *name, bool fallback) const;
	// The integer setting `name` as this connection sees it; `fallback` when it is unknown or NULL.
	int64_t IntegerSetting(const char *name, int64_t fallback) const;
	// The text setting `name` as this connection sees it; `fallback` when it is unknown or NULL.
	std::string TextSetting(const char *name, const std::string &fallback) const;
	// Argument `index` of the call being bound, folded to text; nullopt when it is NULL.
	// Throws std::runtime_error when the argument is not a constant.
	std::optional<std::string> ConstantTextArgument(duckdb_bind_info info, idx_t index) const;

private:
	explicit ClientContext(duckdb_client_context context) : handle_(context) {
	}

	Handle<duckdb_client_context, DestroyClientContext> handle_;
};

} // namespace vesk::capi

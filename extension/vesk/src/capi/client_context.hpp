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
	static ClientContext of_bind(duckdb_bind_info info);
	// The context of the connection whose statement is binding a table function call.
	static ClientContext of_table_bind(duckdb_bind_info info);
	static ClientContext of_connection(duckdb_connection connection);

	uint64_t connection_id() const;
	// The Boolean setting `name` as this connection sees it; `fallback` when it is unknown or NULL.
	bool boolean_setting(const char *name, bool fallback) const;
	// The text setting `name` as this connection sees it; `fallback` when it is unknown or NULL.
	std::string text_setting(const char *name, const std::string &fallback) const;
	// Argument `index` of the call being bound, folded to text; nullopt when it is NULL.
	// Throws std::runtime_error when the argument is not a constant.
	std::optional<std::string> constant_text_argument(duckdb_bind_info info, idx_t index) const;

private:
	explicit ClientContext(duckdb_client_context context) : handle_(context) {
	}

	Handle<duckdb_client_context, DestroyClientContext> handle_;
};

} // namespace vesk::capi

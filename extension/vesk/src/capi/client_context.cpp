/*
 * Wraps DuckDB's client context and reads the connection id, settings and constant call arguments
 * through it. The three factories obtain the context from a scalar bind, a table function bind or
 * a connection, and throw if DuckDB supplies none. The resulting object owns the context, and each
 * handle fetched by its methods is released when the method ends, also on a throw.
 */
#include "capi/client_context.hpp"

#include <stdexcept>

namespace vesk::capi {
namespace {

struct DestroyValue {
	void operator()(duckdb_value *value) const {
		duckdb_destroy_value(value);
	}
};
struct DestroyExpression {
	void operator()(duckdb_expression *expression) const {
		duckdb_destroy_expression(expression);
	}
};
struct DestroyErrorData {
	void operator()(duckdb_error_data *error) const {
		duckdb_destroy_error_data(error);
	}
};
// Unlike the destroy calls, duckdb_free takes the pointer itself rather than its address; Handle
// clears its own copy afterwards.
struct FreeText {
	void operator()(char **text) const {
		duckdb_free(*text);
	}
};

using OwnedValue = Handle<duckdb_value, DestroyValue>;

} // namespace

ClientContext ClientContext::OfBind(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (!context) {
		throw std::runtime_error("DuckDB gave no client context to the vesk engine's function.");
	}
	return ClientContext(context);
}

ClientContext ClientContext::OfTableBind(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		throw std::runtime_error("DuckDB gave no client context to the vesk engine's table function.");
	}
	return ClientContext(context);
}

ClientContext ClientContext::OfConnection(duckdb_connection connection) {
	duckdb_client_context context = nullptr;
	duckdb_connection_get_client_context(connection, &context);
	if (!context) {
		throw std::runtime_error("DuckDB gave no client context for the vesk engine's connection.");
	}
	return ClientContext(context);
}

uint64_t ClientContext::ConnectionId() const {
	return duckdb_client_context_get_connection_id(handle_.get());
}

bool ClientContext::BooleanSetting(const char *name, bool fallback) const {
	// The null last argument declines the setting's scope, which is not needed here.
	OwnedValue value(duckdb_client_context_get_config_option(handle_.get(), name, nullptr));
	if (!value || duckdb_is_null_value(value.get())) {
		return fallback;
	}
	return duckdb_get_bool(value.get());
}

int64_t ClientContext::IntegerSetting(const char *name, int64_t fallback) const {
	OwnedValue value(duckdb_client_context_get_config_option(handle_.get(), name, nullptr));
	if (!value || duckdb_is_null_value(value.get())) {
		return fallback;
	}
	return duckdb_get_int64(value.get());
}

std::string ClientContext::TextSetting(const char *name, const std::string &fallback) const {
	OwnedValue value(duckdb_client_context_get_config_option(handle_.get(), name, nullptr));
	if (!value || duckdb_is_null_value(value.get())) {
		return fallback;
	}
	Handle<char *, FreeText> text(duckdb_get_varchar(value.get()));
	// The characters are copied into the returned string before the handle frees DuckDB's buffer.
	return text.get() ? std::string(text.get()) : fallback;
}

// The index counts from 0 but the message from 1, so index 0 is reported as "Argument 1". An
// expression that is not foldable, such as a column reference, is refused before any evaluation.
std::optional<std::string> ClientContext::ConstantTextArgument(duckdb_bind_info info, idx_t index) const {
	Handle<duckdb_expression, DestroyExpression> argument(duckdb_scalar_function_bind_get_argument(info, index));
	if (!argument || !duckdb_expression_is_foldable(argument.get())) {
		throw std::runtime_error("Argument " + std::to_string(index + 1) + " must be a constant text.");
	}
	OwnedValue value;
	// Folding can still fail on a constant expression, such as a cast of unsuitable text, so the
	// error is examined before the value. The exception copies the message before the handle
	// destroys it.
	Handle<duckdb_error_data, DestroyErrorData> error(
	    duckdb_expression_fold(handle_.get(), argument.get(), value.Out()));
	if (error && duckdb_error_data_has_error(error.get())) {
		throw std::runtime_error(duckdb_error_data_message(error.get()));
	}
	if (!value || duckdb_is_null_value(value.get())) {
		return std::nullopt;
	}
	Handle<char *, FreeText> text(duckdb_get_varchar(value.get()));
	return std::string(text.get());
}

} // namespace vesk::capi

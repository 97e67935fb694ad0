/*
 * Builds up the description of one scalar function through chained setters, then hands it to
 * DuckDB in a single step. The setters only store their arguments, and a repeated call overwrites
 * the earlier value. No DuckDB call is made until RegisterOn copies the stored fields into a
 * temporary function handle, registers that handle on the connection and destroys it.
 */
#include "capi/scalar_function.hpp"

#include "capi/types.hpp"

#include <stdexcept>
#include <utility>

namespace vesk::capi {

ScalarFunctionBuilder::ScalarFunctionBuilder(std::string name) : name_(std::move(name)) {
}

ScalarFunctionBuilder &ScalarFunctionBuilder::Parameters(std::vector<duckdb_type> types) {
	parameters_ = std::move(types);
	return *this;
}

ScalarFunctionBuilder &ScalarFunctionBuilder::Returns(duckdb_type type) {
	return_type_ = type;
	return *this;
}

ScalarFunctionBuilder &ScalarFunctionBuilder::Callback(ScalarCallback function) {
	callback_ = function;
	return *this;
}

ScalarFunctionBuilder &ScalarFunctionBuilder::Bind(ScalarBindCallback function) {
	bind_ = function;
	return *this;
}

ScalarFunctionBuilder &ScalarFunctionBuilder::ExtraInfo(void *info, duckdb_delete_callback_t destroy) {
	extra_info_ = info;
	destroy_ = destroy;
	return *this;
}

ScalarFunctionBuilder &ScalarFunctionBuilder::MakeVolatile() {
	volatile_ = true;
	return *this;
}

void ScalarFunctionBuilder::RegisterOn(duckdb_connection connection) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, name_.c_str());
	// The order of these calls is the order of the SQL arguments. Each LogicalType frees its
	// handle at the end of its pass.
	for (auto type : parameters_) {
		LogicalType parameter(type);
		duckdb_scalar_function_add_parameter(function, parameter.get());
	}
	LogicalType result(return_type_);
	duckdb_scalar_function_set_return_type(function, result.get());
	duckdb_scalar_function_set_function(function, callback_);
	// The engine's functions read their NULL arguments themselves: a NULL is refused in words, or means
	// what the function says, also when it is a constant that DuckDB would otherwise fold to a NULL answer.
	duckdb_scalar_function_set_special_handling(function);
	if (bind_) {
		duckdb_scalar_function_set_bind(function, bind_);
	}
	// From here on DuckDB holds the pointer and frees it with destroy_, so the builder forgets it
	// and cannot hand it over twice.
	if (extra_info_) {
		duckdb_scalar_function_set_extra_info(function, extra_info_, destroy_);
		extra_info_ = nullptr;
	}
	if (volatile_) {
		duckdb_scalar_function_set_volatile(function);
	}
	auto state = duckdb_register_scalar_function(connection, function);
	// Destroyed before the state is checked, so the handle is released on the throwing path too.
	duckdb_destroy_scalar_function(&function);
	if (state == DuckDBError) {
		throw std::runtime_error("DuckDB refused to register the function " + name_ + ".");
	}
}

} // namespace vesk::capi

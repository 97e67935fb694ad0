// Defining and registering scalar functions, and the per-call helpers their callbacks use.
#pragma once

#include "capi/api.hpp"
#include "capi/trampoline.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::capi {

using ScalarCallback = void (*)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
using ScalarBindCallback = void (*)(duckdb_bind_info info);

class ScalarFunctionBuilder {
public:
	explicit ScalarFunctionBuilder(std::string name);

	ScalarFunctionBuilder &Parameters(std::vector<duckdb_type> types);
	ScalarFunctionBuilder &Returns(duckdb_type type);
	ScalarFunctionBuilder &Callback(ScalarCallback function);
	// Runs when a statement binds a call, with the caller's client context at hand.
	ScalarFunctionBuilder &Bind(ScalarBindCallback function);
	// The function owns `info` and frees it with `destroy` when DuckDB drops the function.
	ScalarFunctionBuilder &ExtraInfo(void *info, duckdb_delete_callback_t destroy);
	// Volatile functions run once per row and are never constant-folded.
	ScalarFunctionBuilder &MakeVolatile();

	// Throws std::runtime_error when DuckDB refuses the function.
	void RegisterOn(duckdb_connection connection);

private:
	std::string name_;
	std::vector<duckdb_type> parameters_;
	duckdb_type return_type_ = DUCKDB_TYPE_BOOLEAN;
	ScalarCallback callback_ = nullptr;
	ScalarBindCallback bind_ = nullptr;
	void *extra_info_ = nullptr;
	duckdb_delete_callback_t destroy_ = nullptr;
	bool volatile_ = false;
};

// The extra info a function was registered with.
template <class T>
T &FunctionExtraInfo(duckdb_function_info info) {
	return *static_cast<T *>(duckdb_scalar_function_get_extra_info(info));
}

// The extra info a function was registered with, as its bind callback sees it.
template <class T>
T &BindExtraInfo(duckdb_bind_info info) {
	return *static_cast<T *>(duckdb_scalar_function_bind_get_extra_info(info));
}

// Stores `data` as the bound call's data; DuckDB copies it with T's copy constructor and frees it.
template <class T>
void SetBindData(duckdb_bind_info info, T data) {
	duckdb_scalar_function_set_bind_data(info, new T(std::move(data)), DeleteObject<T>);
	duckdb_scalar_function_set_bind_data_copy(info, CopyObject<T>);
}

// The data the bind callback stored for this call. Throws when there is none.
template <class T>
const T &BindData(duckdb_function_info info) {
	const auto *data = static_cast<const T *>(duckdb_scalar_function_get_bind_data(info));
	if (!data) {
		throw std::runtime_error("The vesk engine's function lost the data of its bind.");
	}
	return *data;
}

// Fails the current call with `message`; the callback must return right after.
inline void SetFunctionError(duckdb_function_info info, const std::string &message) {
	duckdb_scalar_function_set_error(info, message.c_str());
}

} // namespace vesk::capi

// The only functions whose addresses DuckDB receives: one trampoline per callback kind, each
// wrapping a body that may throw. A trampoline catches everything and reports it through the
// matching error call, so no exception ever crosses into C.
#pragma once

#include "capi/api.hpp"

#include <exception>

namespace vesk::capi {

namespace detail {
constexpr const char *kUnknownFailure = "The vesk engine failed with an unknown error.";
} // namespace detail

using ScalarBody = void (*)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
using ScalarBindBody = void (*)(duckdb_bind_info info);
using ReplacementScanBody = void (*)(duckdb_replacement_scan_info info, const char *table_name, void *data);

template <ScalarBody Body>
void ScalarFunction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	try {
		Body(info, input, output);
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, detail::kUnknownFailure);
	}
}

template <ScalarBindBody Body>
void ScalarBind(duckdb_bind_info info) noexcept {
	try {
		Body(info);
	} catch (const std::exception &error) {
		duckdb_scalar_function_bind_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_bind_set_error(info, detail::kUnknownFailure);
	}
}

template <ReplacementScanBody Body>
void ReplacementScan(duckdb_replacement_scan_info info, const char *table_name, void *data) noexcept {
	try {
		Body(info, table_name, data);
	} catch (const std::exception &error) {
		duckdb_replacement_scan_set_error(info, error.what());
	} catch (...) {
		duckdb_replacement_scan_set_error(info, detail::kUnknownFailure);
	}
}

// Delete callback for an object the C API owns through a `void *`.
template <class T>
void DeleteObject(void *object) noexcept {
	delete static_cast<T *>(object);
}

// Copy callback for bind data; a failed copy gives null, which DuckDB treats as no data.
template <class T>
void *CopyObject(void *object) noexcept {
	try {
		return new T(*static_cast<const T *>(object));
	} catch (...) {
		return nullptr;
	}
}

} // namespace vesk::capi

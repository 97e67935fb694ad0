// The only functions whose addresses DuckDB receives: one trampoline per callback kind, each
// wrapping a body that may throw. A trampoline catches everything and reports it through the
// matching error call, so no exception ever crosses into C; the message it reports is whole text
// a client can decode (ErrorText), and a failed allocation is reported in words.
#pragma once

#include "capi/api.hpp"
#include "common/error.hpp"

#include <exception>
#include <new>
#include <string>

namespace vesk::capi {

namespace detail {
constexpr const char *kUnknownFailure = "The vesk engine failed with an unknown error.";
constexpr const char *kOutOfMemory =
    "The vesk engine could not get the memory this call needs; give it smaller inputs, or the process more memory.";

inline std::string Message(const std::exception &error) {
	if (dynamic_cast<const std::bad_alloc *>(&error) != nullptr) {
		return kOutOfMemory;
	}
	return ErrorText(error.what());
}

// Runs `body`, handing the message of whatever it throws to `report`.
template <class Body, class Report>
void Guarded(Body &&body, Report &&report) noexcept {
	try {
		body();
	} catch (const std::exception &error) {
		try {
			report(Message(error).c_str());
		} catch (...) {
			report(kOutOfMemory);
		}
	} catch (...) {
		report(kUnknownFailure);
	}
}
} // namespace detail

using ScalarBody = void (*)(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output);
using ScalarBindBody = void (*)(duckdb_bind_info info);
using ReplacementScanBody = void (*)(duckdb_replacement_scan_info info, const char *table_name, void *data);
using TableBindBody = void (*)(duckdb_bind_info info);
using TableInitBody = void (*)(duckdb_init_info info);
using TableScanBody = void (*)(duckdb_function_info info, duckdb_data_chunk output);

template <ScalarBody Body>
void ScalarFunction(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) noexcept {
	detail::Guarded([&] { Body(info, input, output); },
	                [&](const char *message) { duckdb_scalar_function_set_error(info, message); });
}

template <ScalarBindBody Body>
void ScalarBind(duckdb_bind_info info) noexcept {
	detail::Guarded([&] { Body(info); },
	                [&](const char *message) { duckdb_scalar_function_bind_set_error(info, message); });
}

template <ReplacementScanBody Body>
void ReplacementScan(duckdb_replacement_scan_info info, const char *table_name, void *data) noexcept {
	detail::Guarded([&] { Body(info, table_name, data); },
	                [&](const char *message) { duckdb_replacement_scan_set_error(info, message); });
}

template <TableBindBody Body>
void TableBind(duckdb_bind_info info) noexcept {
	detail::Guarded([&] { Body(info); }, [&](const char *message) { duckdb_bind_set_error(info, message); });
}

template <TableInitBody Body>
void TableInit(duckdb_init_info info) noexcept {
	detail::Guarded([&] { Body(info); }, [&](const char *message) { duckdb_init_set_error(info, message); });
}

template <TableScanBody Body>
void TableScan(duckdb_function_info info, duckdb_data_chunk output) noexcept {
	detail::Guarded([&] { Body(info, output); },
	                [&](const char *message) { duckdb_function_set_error(info, message); });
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

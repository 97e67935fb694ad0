// Owned logical-type and value handles.
#pragma once

#include "capi/api.hpp"

#include <string>
#include <utility>

namespace vesk::capi {

// Owns one type handle and destroys it once. It can be moved into a new object but not copied or
// assigned, and get() only lends the handle.
class LogicalType {
public:
	explicit LogicalType(duckdb_type type) : handle_(duckdb_create_logical_type(type)) {
	}
	~LogicalType() {
		if (handle_) {
			duckdb_destroy_logical_type(&handle_);
		}
	}
	LogicalType(const LogicalType &) = delete;
	LogicalType &operator=(const LogicalType &) = delete;
	// Leaves null in the source, whose destructor then skips the destroy call.
	LogicalType(LogicalType &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {
	}

	duckdb_logical_type get() const {
		return handle_;
	}

private:
	duckdb_logical_type handle_;
};

class Value {
public:
	static Value Boolean(bool value) {
		return Value(duckdb_create_bool(value));
	}
	// Passes the length along, so a NUL byte inside the text does not cut it short.
	static Value Varchar(const std::string &text) {
		return Value(duckdb_create_varchar_length(text.data(), text.size()));
	}
	~Value() {
		if (handle_) {
			duckdb_destroy_value(&handle_);
		}
	}
	Value(const Value &) = delete;
	Value &operator=(const Value &) = delete;
	Value(Value &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {
	}

	duckdb_value get() const {
		return handle_;
	}

private:
	// Takes ownership of the handle; private, so values come from the factories above.
	explicit Value(duckdb_value handle) : handle_(handle) {
	}
	duckdb_value handle_;
};

} // namespace vesk::capi

// The values an incremental view stores: each column's kind (from its SQL type), the one text form every
// rendering of a value is brought to, and the check at the door that refuses a value its column cannot hold.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::incremental_views {

enum class ValueKind { Integer, Float, Single, Boolean, Timestamp, Text };

// Refused input to the store: unknown names, bad payloads, values of the wrong type, a recursion with no fixpoint.
class ViewError : public Error {
public:
	using Error::Error;
};

struct Column {
	std::string name;
	ValueKind kind = ValueKind::Text;
	std::string type; // the SQL type as declared (empty for a column typed by a literal)
	// The range of an integer column's type.
	int64_t least = INT64_MIN;
	int64_t most = INT64_MAX;
};

// A column of the given SQL type.
Column ColumnOfType(const std::string &name, const std::string &sql_type);
ValueKind KindOfSqlType(const std::string &sql_type);
// `text` in the one form every rendering of the same value shares (RETURNING rows, statement text, casts).
std::string Normalise(const std::string &text, ValueKind kind);
// `text` normalised for `column`; throws ViewError naming the value, the column and `owner` (e.g. "table 't'")
// when the column's type cannot hold it.
std::string CheckedValue(const std::string &text, const Column &column, const std::string &owner);

std::string Lower(std::string text);
std::string Trim(const std::string &text);
// The number `text` spells, none when it spells none or one out of a double's range.
std::optional<double> ParseNumber(const std::string &text);

} // namespace vesk::incremental_views

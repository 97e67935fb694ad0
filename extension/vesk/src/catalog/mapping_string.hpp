// Parser of catalog mapping strings, which tell where a member's rows are stored:
//   FK:<column>    foreign-key column on the source concept's table
//   FKT:<column>   foreign-key column on the target concept's table
//   JT:<table>:<source key>:<target key>[!<index>,...][#<value column>][@<s><t>]   bridge table
//   JV:<table>:<source key>:<value column>[!<index>,...]                          value bridge
// The qualification flags <s><t> are each `q` (hierarchy-global key) or `-` (bare key), never `--`.
// The reader strips from `@`, then from `#`, then from `!`, and splits the rest on `:`. Names are
// non-empty and contain none of `!#@:,`.
#pragma once

#include "common/error.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::catalog {

enum class MappingKind { ForeignKey, ForeignKeyOnTarget, JoinTable, ValueBridge };

// "FK", "FKT", "JT" or "JV".
const char *MappingKindPrefix(MappingKind kind);

struct MappingString {
	MappingKind kind = MappingKind::ForeignKey;
	std::string column;     // FK and FKT only
	std::string table;      // JT and JV only
	std::string source_key; // JT and JV only
	std::string target_key; // JT: target key column; JV: the value column
	std::vector<std::string> index_keys;
	std::optional<std::string> value_column; // JT only
	bool source_qualified = false;
	bool target_qualified = false;
};

// Raised for a malformed mapping string; the message names the string and what is wrong.
class MappingStringError : public Error {
public:
	using Error::Error;
};

MappingString ParseMappingString(const std::string &text);

} // namespace vesk::catalog

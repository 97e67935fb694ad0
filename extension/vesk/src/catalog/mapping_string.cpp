#include "catalog/mapping_string.hpp"

#include <cstring>

namespace vesk::catalog {
namespace {

constexpr const char *kForbiddenNameCharacters = "!#@:,";

[[noreturn]] void fail(const std::string &text, const std::string &reason) {
	throw MappingStringError("Invalid mapping string '" + text + "': " + reason + ".");
}

void check_name(const std::string &text, const std::string &role, const std::string &name) {
	if (name.empty()) {
		fail(text, "the " + role + " name is empty");
	}
	auto bad = name.find_first_of(kForbiddenNameCharacters);
	if (bad != std::string::npos) {
		fail(text, "the " + role + " name '" + name + "' contains '" + std::string(1, name[bad]) +
		               "', which names may not contain");
	}
}

std::vector<std::string> split(const std::string &text, char separator) {
	std::vector<std::string> parts;
	std::string::size_type start = 0;
	while (true) {
		auto at = text.find(separator, start);
		if (at == std::string::npos) {
			parts.push_back(text.substr(start));
			return parts;
		}
		parts.push_back(text.substr(start, at - start));
		start = at + 1;
	}
}

// Cuts `rest` at the first `sigil`, returning what followed it (nullopt when absent).
std::optional<std::string> cut_suffix(std::string &rest, char sigil) {
	auto at = rest.find(sigil);
	if (at == std::string::npos) {
		return std::nullopt;
	}
	std::string suffix = rest.substr(at + 1);
	rest.erase(at);
	return suffix;
}

void parse_flags(const std::string &text, const std::string &flags, MappingString &mapping) {
	auto is_flag = [](char c) { return c == 'q' || c == '-'; };
	if (flags.size() != 2 || !is_flag(flags[0]) || !is_flag(flags[1])) {
		fail(text, "the qualification suffix must be '@' followed by two characters, each 'q' or '-'");
	}
	if (flags == "--") {
		fail(text, "the qualification suffix '@--' qualifies neither end; leave it out instead");
	}
	mapping.source_qualified = flags[0] == 'q';
	mapping.target_qualified = flags[1] == 'q';
}

} // namespace

const char *mapping_kind_prefix(MappingKind kind) {
	switch (kind) {
	case MappingKind::ForeignKey:
		return "FK";
	case MappingKind::ForeignKeyOnTarget:
		return "FKT";
	case MappingKind::JoinTable:
		return "JT";
	case MappingKind::ValueBridge:
		return "JV";
	}
	return "?";
}

MappingString parse_mapping_string(const std::string &text) {
	if (text.empty()) {
		fail(text, "the string is empty");
	}
	std::string rest = text;
	auto flags = cut_suffix(rest, '@');
	auto value = cut_suffix(rest, '#');
	auto index = cut_suffix(rest, '!');
	auto parts = split(rest, ':');
	const std::string &prefix = parts[0];

	MappingString mapping;
	if (prefix == "FK" || prefix == "FKT") {
		mapping.kind = prefix == "FK" ? MappingKind::ForeignKey : MappingKind::ForeignKeyOnTarget;
		if (flags || value || index) {
			fail(text, "an " + prefix + " mapping takes no '!', '#' or '@' suffix");
		}
		if (parts.size() != 2) {
			fail(text, "an " + prefix + " mapping has the form " + prefix + ":<column>");
		}
		check_name(text, "column", parts[1]);
		mapping.column = parts[1];
		return mapping;
	}
	if (prefix == "JT") {
		mapping.kind = MappingKind::JoinTable;
		if (parts.size() != 4) {
			fail(text, "a JT mapping has the form JT:<table>:<source key>:<target key>");
		}
	} else if (prefix == "JV") {
		mapping.kind = MappingKind::ValueBridge;
		if (flags || value) {
			fail(text, "a JV mapping takes only the '!' index suffix, no '#' or '@' suffix");
		}
		if (parts.size() != 4) {
			fail(text, "a JV mapping has the form JV:<table>:<source key>:<value column>");
		}
	} else {
		fail(text, "it must start with FK:, FKT:, JT: or JV:");
	}

	check_name(text, "table", parts[1]);
	check_name(text, "source key", parts[2]);
	check_name(text, mapping.kind == MappingKind::ValueBridge ? "value column" : "target key", parts[3]);
	mapping.table = parts[1];
	mapping.source_key = parts[2];
	mapping.target_key = parts[3];

	if (index) {
		if (index->empty()) {
			fail(text, "the '!' index suffix names no column");
		}
		for (const auto &name : split(*index, ',')) {
			check_name(text, "index column", name);
			mapping.index_keys.push_back(name);
		}
	}
	if (value) {
		check_name(text, "value column", *value);
		mapping.value_column = *value;
	}
	if (flags) {
		parse_flags(text, *flags, mapping);
	}
	return mapping;
}

} // namespace vesk::catalog

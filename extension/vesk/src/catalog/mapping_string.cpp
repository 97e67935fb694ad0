/*
 * Parses the text form of a relationship mapping into a MappingString, or throws
 * MappingStringError quoting the whole text. The optional suffixes are cut off the end first, then
 * the remainder is split at ':' and its prefix decides the kind, how many parts are needed and
 * which suffixes are allowed. Names are checked before they are stored, so no separator character
 * ends up inside one.
 */
#include "catalog/mapping_string.hpp"

#include <cstring>

namespace vesk::catalog {
namespace {

constexpr const char *kForbiddenNameCharacters = "!#@:,";

[[noreturn]] void Fail(const std::string &text, const std::string &reason) {
	throw MappingStringError("Invalid mapping string '" + text + "': " + reason + ".");
}

void CheckName(const std::string &text, const std::string &role, const std::string &name) {
	if (name.empty()) {
		Fail(text, "the " + role + " name is empty");
	}
	auto bad = name.find_first_of(kForbiddenNameCharacters);
	if (bad != std::string::npos) {
		Fail(text, "the " + role + " name '" + name + "' contains '" + std::string(1, name[bad]) +
		               "', which names may not contain");
	}
}

// Keeps empty parts, so the result has at least one element: "a,,b" gives "a", "" and "b". Callers
// rely on this to have CheckName refuse a missing name.
std::vector<std::string> Split(const std::string &text, char separator) {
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
std::optional<std::string> CutSuffix(std::string &rest, char sigil) {
	auto at = rest.find(sigil);
	if (at == std::string::npos) {
		return std::nullopt;
	}
	std::string suffix = rest.substr(at + 1);
	rest.erase(at);
	return suffix;
}

void ParseFlags(const std::string &text, const std::string &flags, MappingString &mapping) {
	auto is_flag = [](char c) { return c == 'q' || c == '-'; };
	if (flags.size() != 2 || !is_flag(flags[0]) || !is_flag(flags[1])) {
		Fail(text, "the qualification suffix must be '@' followed by two characters, each 'q' or '-'");
	}
	if (flags == "--") {
		Fail(text, "the qualification suffix '@--' qualifies neither end; leave it out instead");
	}
	// For example, "q-" qualifies the source end only.
	mapping.source_qualified = flags[0] == 'q';
	mapping.target_qualified = flags[1] == 'q';
}

} // namespace

const char *MappingKindPrefix(MappingKind kind) {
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

MappingString ParseMappingString(const std::string &text) {
	if (text.empty()) {
		Fail(text, "the string is empty");
	}
	std::string rest = text;
	// Suffixes are cut from the last to the first, so they must appear in the order '!', '#', '@'.
	// "JT:t:a:b!i,j#v@q-" yields flags "q-", value "v", index "i,j" and the rest "JT:t:a:b". In
	// another order one suffix swallows the next, as "#v!i" gives the value "v!i", which CheckName
	// then refuses.
	auto flags = CutSuffix(rest, '@');
	auto value = CutSuffix(rest, '#');
	auto index = CutSuffix(rest, '!');
	auto parts = Split(rest, ':');
	const std::string &prefix = parts[0];

	MappingString mapping;
	if (prefix == "FK" || prefix == "FKT") {
		mapping.kind = prefix == "FK" ? MappingKind::ForeignKey : MappingKind::ForeignKeyOnTarget;
		// Tests presence, not content, so a bare trailing '!' is refused too.
		if (flags || value || index) {
			Fail(text, "an " + prefix + " mapping takes no '!', '#' or '@' suffix");
		}
		if (parts.size() != 2) {
			Fail(text, "an " + prefix + " mapping has the form " + prefix + ":<column>");
		}
		CheckName(text, "column", parts[1]);
		mapping.column = parts[1];
		return mapping;
	}
	if (prefix == "JT") {
		mapping.kind = MappingKind::JoinTable;
		if (parts.size() != 4) {
			Fail(text, "a JT mapping has the form JT:<table>:<source key>:<target key>");
		}
	} else if (prefix == "JV") {
		mapping.kind = MappingKind::ValueBridge;
		if (flags || value) {
			Fail(text, "a JV mapping takes only the '!' index suffix, no '#' or '@' suffix");
		}
		if (parts.size() != 4) {
			Fail(text, "a JV mapping has the form JV:<table>:<source key>:<value column>");
		}
	} else {
		Fail(text, "it must start with FK:, FKT:, JT: or JV:");
	}

	CheckName(text, "table", parts[1]);
	CheckName(text, "source key", parts[2]);
	CheckName(text, mapping.kind == MappingKind::ValueBridge ? "value column" : "target key", parts[3]);
	mapping.table = parts[1];
	mapping.source_key = parts[2];
	// For a JV mapping this holds the value column; value_column is filled only from a JT
	// mapping's '#' suffix.
	mapping.target_key = parts[3];

	if (index) {
		if (index->empty()) {
			Fail(text, "the '!' index suffix names no column");
		}
		// Column order is kept, and a stray comma is refused as an empty name.
		for (const auto &name : Split(*index, ',')) {
			CheckName(text, "index column", name);
			mapping.index_keys.push_back(name);
		}
	}
	if (value) {
		CheckName(text, "value column", *value);
		mapping.value_column = *value;
	}
	if (flags) {
		ParseFlags(text, *flags, mapping);
	}
	return mapping;
}

} // namespace vesk::catalog

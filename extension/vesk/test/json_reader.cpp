/*
 * Turns JSON text or a file into the test data's value tree by running the engine's parser and
 * then copying its result, recursively, into map-based nodes.
 */
#include "json_reader.hpp"

#include "inference/json_value.hpp"

#include <fstream>
#include <sstream>

namespace vesk::testing {
namespace {

// The engine's own JSON reader parses; test data keeps the map-based shape its readers use.
JsonValue FromEngineValue(const inference::JsonValue &parsed) {
	JsonValue value;
	// The cast carries over the bare number, so both Kind enums must keep their enumerators in the
	// same order.
	value.kind = static_cast<JsonValue::Kind>(parsed.kind);
	value.boolean = parsed.boolean;
	value.number = parsed.number;
	value.string = parsed.text;
	for (const auto &item : parsed.items) {
		value.array.push_back(FromEngineValue(item));
	}
	for (const auto &[name, member] : parsed.members) {
		// A repeated name overwrites the earlier member, so the last one in members wins.
		value.object.insert_or_assign(name, FromEngineValue(member));
	}
	return value;
}

} // namespace

const JsonValue &JsonValue::at(const std::string &key) const {
	if (kind != Kind::Object) {
		throw std::runtime_error("JSON value is not an object (looking for '" + key + "').");
	}
	auto found = object.find(key);
	if (found == object.end()) {
		throw std::runtime_error("JSON object has no member '" + key + "'.");
	}
	// The reference points into this value's own map, so it must not outlive the value.
	return found->second;
}

JsonValue ParseJson(const std::string &text) {
	return FromEngineValue(inference::ParseJson(text));
}

JsonValue ReadJsonFile(const std::string &path) {
	std::ifstream file(path, std::ios::binary);
	if (!file) {
		throw std::runtime_error("Cannot open " + path + ".");
	}
	std::ostringstream content;
	// An empty file leaves the text empty, which the engine's parser rejects as invalid JSON.
	content << file.rdbuf();
	return ParseJson(content.str());
}

} // namespace vesk::testing

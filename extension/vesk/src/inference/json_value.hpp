// A small JSON reader for the configuration texts the library hands to native inference: objects,
// arrays, strings, numbers, booleans and null, plus the NaN / Infinity / -Infinity words that
// Python's json module writes for non-finite floats. Object members keep their text order.
#pragma once

#include "common/error.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::inference {

// A refused JSON text; the message names what is wrong and the byte offset.
class JsonError : public Error {
public:
	using Error::Error;
};

class JsonValue {
public:
	enum class Kind { Null, Boolean, Number, String, Array, Object };

	Kind kind = Kind::Null;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<JsonValue> items;
	std::vector<std::pair<std::string, JsonValue>> members;

	bool IsObject() const {
		return kind == Kind::Object;
	}
	// The member `name` of an object, or nullptr when absent (or when this is no object).
	const JsonValue *find(std::string_view name) const;
};

// Parses one JSON document; trailing text other than white space is refused.
JsonValue ParseJson(std::string_view text);

} // namespace vesk::inference

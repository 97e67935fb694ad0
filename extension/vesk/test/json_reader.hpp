// A small JSON reader for test data files (objects, arrays, strings, numbers, booleans, null).
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::testing {

class JsonValue {
public:
	enum class Kind { Null, Boolean, Number, String, Array, Object };

	Kind kind = Kind::Null;
	bool boolean = false;
	double number = 0;
	std::string string;
	std::vector<JsonValue> array;
	std::map<std::string, JsonValue> object;

	bool IsNull() const {
		return kind == Kind::Null;
	}
	// Member `key` of an object; throws std::runtime_error when absent or not an object.
	const JsonValue &at(const std::string &key) const;
};

// Throws std::runtime_error naming the offset of a syntax error.
JsonValue ParseJson(const std::string &text);
JsonValue ReadJsonFile(const std::string &path);

} // namespace vesk::testing

// The arguments the engine takes from SQL, checked as they are read: a NULL where a value is needed,
// and a text longer than its bound, are refused in words that name the function and the argument,
// before the text is copied.
//
// The bounds are ones no real model reaches: a name (of a table, column, concept, member, view,
// rule, label, key or setting) holds at most 64 KiB; a text (SQL, an AST, a rule, options, JSON, a
// row's value) at most 16 MiB.
#pragma once

#include "common/error.hpp"

#include <cstddef>
#include <string>

namespace vesk::capi {

constexpr std::size_t kMaxNameBytes = std::size_t {64} * 1024;
constexpr std::size_t kMaxTextBytes = std::size_t {16} * 1024 * 1024;

class ArgumentError : public Error {
public:
	using Error::Error;
};

// One argument of an engine function, as its refusals name it: "vesk_register_fk: the table name ...".
struct Argument {
	const char *function;
	const char *what;
	std::size_t max_bytes = kMaxNameBytes;
};

constexpr Argument Name(const char *function, const char *what) {
	return {function, what, kMaxNameBytes};
}

constexpr Argument Text(const char *function, const char *what) {
	return {function, what, kMaxTextBytes};
}

[[noreturn]] inline void RefuseNull(const Argument &argument) {
	throw ArgumentError(std::string(argument.function) + ": the " + argument.what + " must not be NULL.");
}

// Refuses a text of `bytes` bytes when it is longer than the argument's bound.
inline void CheckLength(const Argument &argument, std::size_t bytes) {
	if (bytes <= argument.max_bytes) {
		return;
	}
	throw ArgumentError(std::string(argument.function) + ": the " + argument.what + " is " + std::to_string(bytes) +
	                    " bytes long, past the " + std::to_string(argument.max_bytes) + " bytes " +
	                    (argument.max_bytes == kMaxNameBytes ? "a name" : "a text") + " may hold.");
}

} // namespace vesk::capi

// The base of every error the engine throws on purpose. Each component keeps its own class (so a
// caller can catch the kind it means) and derives it from `vesk::Error`; the message is the text
// that reaches SQL.
#pragma once

#include <stdexcept>

namespace vesk {

class Error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

} // namespace vesk

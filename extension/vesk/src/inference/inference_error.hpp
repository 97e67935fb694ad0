// The error of native inference: a call the engine cannot serve, with a sentence that names what is at fault.
#pragma once

#include "common/error.hpp"

namespace vesk::inference {

class InferenceError : public Error {
public:
	using Error::Error;
};

} // namespace vesk::inference

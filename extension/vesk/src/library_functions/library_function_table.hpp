// The rows of the library-function allow-list; each module of the standard library adds its rows.
#pragma once

#include "library_functions/library_functions.hpp"

#include <vector>

namespace vesk::library_functions {

const std::vector<LibraryFunction> &LibraryFunctionTable();

} // namespace vesk::library_functions

// Upper limits shared by the parts of a path query, which keep one query from exhausting memory;
// going past one is an error, not a cut.
#pragma once

#include <cstdint>

namespace vesk::paths {

constexpr int64_t kMaxRepeatBound = 10000;
constexpr int64_t kMaxAutomatonStates = 2000000;
// The nodes of all paths one call returns, every start and row together: a count such as k can ask
// for more paths than a result can hold, and their lengths add up.
constexpr int64_t kMaxResultItems = 20000000;

} // namespace vesk::paths

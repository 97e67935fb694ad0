#include "solver/key_index.hpp"

#include <algorithm>

namespace vesk::solver {

namespace {

// The array part covers values below max(this, 4 * expected keys): ids numbered from 0 or 1 fit.
constexpr int64_t kSmallestValueLimit = 1 << 16;
// Decimal digits of the largest value the array part may ever cover (well inside int64).
constexpr size_t kMostDigits = 12;

} // namespace

void KeyIndex::reserve(size_t count) {
	if (value_limit_ < 0) {
		value_limit_ = std::max<int64_t>(kSmallestValueLimit, 4 * static_cast<int64_t>(count));
	}
	by_text_.reserve(count);
	entries_.reserve(count);
}

int64_t KeyIndex::SlotOf(std::string_view key) const {
	// Only the canonical text ("0", "12", never "012", "+1", "-0") maps to a value, so that two different
	// texts never share a slot.
	if (key.empty() || key.size() > kMostDigits || (key[0] == '0' && key.size() > 1)) {
		return -1;
	}
	int64_t value = 0;
	for (char c : key) {
		if (c < '0' || c > '9') {
			return -1;
		}
		value = value * 10 + (c - '0');
	}
	return value < value_limit_ ? value : -1;
}

std::pair<int, bool> KeyIndex::emplace(const std::string &key, int column) {
	if (value_limit_ < 0) {
		reserve(0);
	}
	int64_t slot = SlotOf(key);
	if (slot >= 0) {
		auto index = static_cast<size_t>(slot);
		if (index >= by_value_.size()) {
			by_value_.resize(std::max(index + 1, by_value_.size() * 2), -1);
		}
		if (by_value_[index] >= 0) {
			return {by_value_[index], false};
		}
		by_value_[index] = column;
	} else {
		auto [found, added] = by_text_.emplace(key, column);
		if (!added) {
			return {found->second, false};
		}
	}
	entries_.emplace_back(key, column);
	return {column, true};
}

int KeyIndex::find(const std::string &key) const {
	int64_t slot = SlotOf(key);
	if (slot >= 0) {
		auto index = static_cast<size_t>(slot);
		return index < by_value_.size() ? by_value_[index] : -1;
	}
	auto found = by_text_.find(key);
	return found == by_text_.end() ? -1 : found->second;
}

} // namespace vesk::solver

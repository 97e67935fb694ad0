// The instances of a decision variable by key text: key -> column. Term rows look their variable key up
// once each, so this is the solver's hottest map. A key that is a plain decimal integer in a small
// range (the common integer identity) is found by its value in an array; any other key text (composite
// keys, text identities, "007") by hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::solver {

class KeyIndex {
public:
	// Sizes the array part for about `count` keys; only the first call counts, so that where a key is
	// kept never changes once a key is in.
	void reserve(size_t count);

	// Adds `key` -> `column` unless the key is in already: (the key's column, whether it was added).
	std::pair<int, bool> emplace(const std::string &key, int column);

	// The key's column, or -1.
	int find(const std::string &key) const;

	// Every (key, column), in the order they were added.
	const std::vector<std::pair<std::string, int>> &Entries() const {
		return entries_;
	}

private:
	// The key's value when it is the canonical text of an integer the array can hold, else -1.
	int64_t SlotOf(std::string_view key) const;

	std::vector<std::pair<std::string, int>> entries_;
	std::vector<int> by_value_;
	std::unordered_map<std::string, int> by_text_;
	int64_t value_limit_ = -1;
};

} // namespace vesk::solver

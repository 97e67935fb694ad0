// A map that iterates in first-insertion order; assigning to a present key keeps its position.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace vesk::catalog {

// Keeps the entries in a vector in insertion order, while a sorted index takes each key to its
// position there. Positions stay valid because entries are never removed singly, only all at once
// by clear.
template <class Key, class Value>
class InsertionOrderedMap {
public:
	void Put(const Key &key, Value value) {
		auto found = index_.find(key);
		if (found != index_.end()) {
			entries_[found->second].second = std::move(value);
			return;
		}
		// The size before the append is the new entry's position.
		index_.emplace(key, entries_.size());
		entries_.emplace_back(key, std::move(value));
	}

	// The pointer may dangle after a Put of a new key, which can reallocate the vector.
	const Value *find(const Key &key) const {
		auto found = index_.find(key);
		return found == index_.end() ? nullptr : &entries_[found->second].second;
	}

	Value *find(const Key &key) {
		auto found = index_.find(key);
		return found == index_.end() ? nullptr : &entries_[found->second].second;
	}

	void clear() {
		index_.clear();
		entries_.clear();
	}

	std::size_t size() const {
		return entries_.size();
	}

	auto begin() const {
		return entries_.begin();
	}
	auto end() const {
		return entries_.end();
	}

private:
	std::map<Key, std::size_t> index_;
	std::vector<std::pair<Key, Value>> entries_;
};

} // namespace vesk::catalog

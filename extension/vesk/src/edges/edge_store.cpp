/*
 * Keeps edges per relation as lists of target ids keyed by start id, appended unsorted and put in
 * order late. Writers go through Append, which settles the relation once enough has piled up;
 * Targets and EdgeCount settle it before reading. The public methods take the mutex, and the two
 * static helpers rely on it being held.
 */
#include "edges/edge_store.hpp"

#include <algorithm>

namespace vesk::edges {

namespace {

// From an empty relation the 4097th append settles the lists; with 10000 ordered edges the 14097th
// does, so full sorts grow rarer as the relation grows.
constexpr std::size_t kAppendedBeforeSettling = 4096;

} // namespace

void EdgeStore::Append(Adjacency &adjacency, std::string from_id, std::string to_id) {
	adjacency.targets[std::move(from_id)].push_back(std::move(to_id));
	adjacency.appended++;
	if (adjacency.appended > adjacency.ordered + kAppendedBeforeSettling) {
		Settle(adjacency);
	}
}

void EdgeStore::Settle(Adjacency &adjacency) {
	if (adjacency.appended == 0) {
		return;
	}
	std::size_t count = 0;
	for (auto &entry : adjacency.targets) {
		auto &targets = entry.second;
		std::sort(targets.begin(), targets.end());
		targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
		count += targets.size();
	}
	adjacency.ordered = count;
	adjacency.appended = 0;
}

void EdgeStore::Add(const EdgeRelation &relation, const std::string &from_id, const std::string &to_id) {
	std::lock_guard<std::mutex> guard(mutex_);
	Append(relations_[relation], from_id, to_id);
}

void EdgeStore::AddAll(const EdgeRelation &relation, std::vector<std::pair<std::string, std::string>> pairs) {
	// Without this return, operator[] below would create a relation with no edges, and Relations()
	// would list it.
	if (pairs.empty()) {
		return;
	}
	std::lock_guard<std::mutex> guard(mutex_);
	auto &adjacency = relations_[relation];
	for (auto &pair : pairs) {
		Append(adjacency, std::move(pair.first), std::move(pair.second));
	}
}

std::vector<std::string> EdgeStore::Targets(const EdgeRelation &relation, const std::string &from_id) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = relations_.find(relation);
	if (found == relations_.end()) {
		return {};
	}
	// Reorders the lists inside a const method, which the mutable map allows; it returns at once
	// when nothing was appended since the last settling.
	Settle(found->second);
	auto from = found->second.targets.find(from_id);
	if (from == found->second.targets.end()) {
		return {};
	}
	return from->second;
}

std::size_t EdgeStore::EdgeCount(const EdgeRelation &relation) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = relations_.find(relation);
	if (found == relations_.end()) {
		return 0;
	}
	Settle(found->second);
	return found->second.ordered;
}

std::vector<EdgeRelation> EdgeStore::Relations() const {
	std::lock_guard<std::mutex> guard(mutex_);
	std::vector<EdgeRelation> result;
	result.reserve(relations_.size());
	for (const auto &entry : relations_) {
		result.push_back(entry.first);
	}
	return result;
}

} // namespace vesk::edges

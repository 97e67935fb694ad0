#include "edges/edge_store.hpp"

namespace vesk::edges {

void EdgeStore::add(const EdgeRelation &relation, const std::string &from_id, const std::string &to_id) {
	std::lock_guard<std::mutex> guard(mutex_);
	relations_[relation][from_id].insert(to_id);
}

std::vector<std::string> EdgeStore::targets(const EdgeRelation &relation, const std::string &from_id) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = relations_.find(relation);
	if (found == relations_.end()) {
		return {};
	}
	auto from = found->second.find(from_id);
	if (from == found->second.end()) {
		return {};
	}
	return {from->second.begin(), from->second.end()};
}

std::size_t EdgeStore::edge_count(const EdgeRelation &relation) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = relations_.find(relation);
	if (found == relations_.end()) {
		return 0;
	}
	std::size_t count = 0;
	for (const auto &entry : found->second) {
		count += entry.second.size();
	}
	return count;
}

std::vector<EdgeRelation> EdgeStore::relations() const {
	std::lock_guard<std::mutex> guard(mutex_);
	std::vector<EdgeRelation> result;
	result.reserve(relations_.size());
	for (const auto &entry : relations_) {
		result.push_back(entry.first);
	}
	return result;
}

} // namespace vesk::edges

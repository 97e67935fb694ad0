// The engine's edge store: the links between entities that the library reports as it writes them
// (`vesk_add_edge`), kept per edge relation for the graph walks to read. An edge relation is one
// orientation of a stored link: the table that holds it, the column its edges start from and the
// column they lead to. Edges are data, not schema: clearing the semantic catalog leaves them.
// Plain C++ (no DuckDB types); every member function is safe to call from DuckDB's worker threads.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::edges {

struct EdgeRelation {
	std::string table;
	std::string from_column;
	std::string to_column;

	bool operator<(const EdgeRelation &other) const {
		return std::tie(table, from_column, to_column) < std::tie(other.table, other.from_column, other.to_column);
	}
};

class EdgeStore {
public:
	// Records the edge from `from_id` to `to_id` in `relation`; an edge already recorded stays once.
	void Add(const EdgeRelation &relation, const std::string &from_id, const std::string &to_id);

	// Records every (from id, to id) pair of `pairs` in `relation`, as `add` would, under one lock.
	void AddAll(const EdgeRelation &relation, std::vector<std::pair<std::string, std::string>> pairs);

	// The ids that `from_id` leads to in `relation`, in ascending order; empty when there are none.
	std::vector<std::string> Targets(const EdgeRelation &relation, const std::string &from_id) const;

	// The number of distinct edges recorded in `relation`.
	std::size_t EdgeCount(const EdgeRelation &relation) const;

	// Every relation that holds at least one edge, in ascending order.
	std::vector<EdgeRelation> Relations() const;

private:
	// Targets are appended as they come and sorted, duplicates dropped, when read, or once the appended
	// ones outnumber those already in order (which bounds the memory that repeated notices take).
	struct Adjacency {
		std::unordered_map<std::string, std::vector<std::string>> targets;
		std::size_t ordered = 0;   // edges in sorted, distinct lists
		std::size_t appended = 0;  // edges appended since
	};

	static void Append(Adjacency &adjacency, std::string from_id, std::string to_id);
	static void Settle(Adjacency &adjacency);

	mutable std::mutex mutex_;
	mutable std::map<EdgeRelation, Adjacency> relations_;
};

} // namespace vesk::edges

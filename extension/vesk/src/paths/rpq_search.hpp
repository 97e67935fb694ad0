// Regular path queries over dense node ids: the label regex compiled to an NFA (labels are its
// symbols), and the search over (node, state) pairs that the selector and restrictor ask for.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::paths {

class RpqError : public Error {
public:
	using Error::Error;
};

// The search stopped because its `interrupted` question said so.
class WalkInterrupted : public Error {
public:
	WalkInterrupted() : Error("the path search was interrupted") {
	}
};

// Refuses a selector or restrictor name the walk does not know, and a k below 1 for the selectors
// that count paths (ANY_K, SHORTEST_K, SHORTEST_K_GROUPS).
void CheckWalkSettings(const std::string &selector, int64_t k, const std::string &restrictor);

// Refuses a result of `items` path nodes when it passes the most one call may return (the lower of
// kMaxResultItems and what this process's memory can hold).
void CheckResultItems(size_t items);

struct LabelledEdge {
	int64_t src;
	int64_t dst;
	int64_t label;
};

struct FoundPath {
	std::vector<int64_t> nodes;  // from the start node to the end node
	std::vector<int64_t> labels; // one per hop
	int64_t group = 0;           // SHORTEST_K_GROUPS only: the length group counted from 1
	int64_t rank = 0;            // SHORTEST_K_GROUPS only: position within the group counted from 1
	// The path's hop count when only its ends were asked for: `nodes` then holds the first and the last
	// node only (one node for a path of no hop) and `labels` is empty. -1: `nodes` and `labels` are whole.
	int64_t hops = -1;
};

// The hop count of a path, whole or given by its ends.
inline int64_t HopCount(const FoundPath &path) {
	return path.hops >= 0 ? path.hops : static_cast<int64_t>(path.labels.size());
}

// A compiled regex over the label names: a Thompson NFA with epsilon moves.
class LabelAutomaton {
public:
	// Parses `regex` (labels between backticks, "." concatenation, "|", "*", "+", "?", "{m}", "{m,}",
	// "{m,n}", parentheses); every label must be one of `label_names`. A repetition whose upper bound
	// is `open_from` or more is built without its upper bound. Throws RpqError.
	LabelAutomaton(const std::string &regex, const std::vector<std::string> &label_names,
	               int64_t open_from = INT64_MAX);

	// The lowest upper bound dropped while building; INT64_MAX when none was.
	int64_t SmallestOpenedBound() const {
		return smallest_opened_;
	}
	int64_t StateCount() const {
		return static_cast<int64_t>(moves_.size());
	}
	int64_t Start() const {
		return start_;
	}
	bool Accepting(int64_t state) const {
		return state == accept_;
	}
	// The states reachable from `states` by epsilon moves (including them), sorted.
	std::vector<int64_t> Closure(std::vector<int64_t> states) const;
	// (label, target state) moves out of `state`.
	const std::vector<std::pair<int64_t, int64_t>> &Moves(int64_t state) const {
		return moves_[state];
	}

	int64_t AddState();
	void AddMove(int64_t from, int64_t label, int64_t to);
	void AddEpsilon(int64_t from, int64_t to);

private:
	std::vector<std::vector<std::pair<int64_t, int64_t>>> moves_;
	std::vector<std::vector<int64_t>> epsilon_;
	int64_t start_ = 0;
	int64_t accept_ = 0;
	int64_t smallest_opened_ = INT64_MAX;
};

// Runs the query from each start node; paths are listed per start in the order found.
// `interrupted(interrupt_state)` is asked every 10 ms or so of work; when it says yes the search
// throws WalkInterrupted. With `ends_only`, a path may come back as its ends and hop count alone
// (see FoundPath::hops).
std::vector<FoundPath> SearchPaths(const LabelAutomaton &automaton, int64_t node_count,
                                   const std::vector<LabelledEdge> &edges, const std::vector<int64_t> &starts,
                                   const std::string &selector, int64_t k, const std::string &restrictor,
                                   bool (*interrupted)(void *) = nullptr, void *interrupt_state = nullptr,
                                   bool ends_only = false);

// Whether `selector` under `restrictor` keeps one shortest walk per end node (ANY, ANY_SHORTEST and
// REACHABLE under WALK): SearchPaths then finds them by a search that visits each (node, automaton
// state) pair once and keeps one hop per pair, never the walks among them.
bool OneWalkPerEnd(const std::string &selector, const std::string &restrictor);

// Parses `regex` over `label_names` and runs the query. A repetition with a large upper bound is
// first searched as an unbounded one, without a copy of its sub-pattern per round; that answer
// stands when no path kept is longer than the bound, else the repetition is built copy by copy.
std::vector<FoundPath> FindPaths(const std::string &regex, const std::vector<std::string> &label_names,
                                 int64_t node_count, const std::vector<LabelledEdge> &edges,
                                 const std::vector<int64_t> &starts, const std::string &selector, int64_t k,
                                 const std::string &restrictor, bool (*interrupted)(void *) = nullptr,
                                 void *interrupt_state = nullptr, bool ends_only = false);

} // namespace vesk::paths

/*
 * Orders a rule program into strata and refuses recursion that has no stratified meaning. Stratify
 * enters the written relations in a RelationGraph, adds an edge from each written relation a rule
 * reads to what that rule writes, then turns the components that hold a written relation into
 * strata. Rules are placed last, and the same pass checks their reads, so a refusal throws before
 * any stratum is returned. Each rule must write at least one relation, because its first write
 * stands for the rule.
 */
#include "datalog/stratifier.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace vesk::datalog {
namespace {

class RelationGraph {
public:
	size_t Node(const std::string &relation) {
		auto found = index_.find(relation);
		if (found != index_.end()) {
			return found->second;
		}
		// Numbers are given in first-met order and stay fixed, which keeps index_, names_ and
		// edges_ in step.
		index_.emplace(relation, names_.size());
		names_.push_back(relation);
		edges_.emplace_back();
		return names_.size() - 1;
	}

	void Edge(size_t from, size_t to) {
		edges_[from].insert(to);
	}

	const std::string &Name(size_t node) const {
		return names_[node];
	}

	size_t size() const {
		return names_.size();
	}

	bool HasEdge(size_t from, size_t to) const {
		return edges_[from].count(to) > 0;
	}

	// Components in an order where each comes after every component it has an edge from (iterative Tarjan).
	std::vector<std::vector<size_t>> Components() const {
		const size_t n = names_.size();
		std::vector<size_t> index(n, SIZE_MAX), low(n, 0);
		std::vector<bool> on_stack(n, false);
		std::vector<size_t> stack;
		std::vector<std::vector<size_t>> found;
		size_t counter = 0;
		for (size_t root = 0; root < n; root++) {
			if (index[root] != SIZE_MAX) {
				continue;
			}
			// Each frame holds a node and its next edge, so a long chain of relations grows this
			// vector and not the call stack.
			std::vector<std::pair<size_t, std::set<size_t>::const_iterator>> work;
			auto enter = [&](size_t v) {
				index[v] = low[v] = counter++;
				stack.push_back(v);
				on_stack[v] = true;
				work.emplace_back(v, edges_[v].begin());
			};
			enter(root);
			while (!work.empty()) {
				auto &[v, next] = work.back();
				if (next != edges_[v].end()) {
					// `next` must advance before enter: pushing onto `work` may move its frames,
					// after which `v` and `next` are no longer valid.
					size_t w = *next++;
					if (index[w] == SIZE_MAX) {
						enter(w);
					} else if (on_stack[w]) {
						// A visited node that is off the stack belongs to a finished component and
						// must not lower low[v].
						low[v] = std::min(low[v], index[w]);
					}
					continue;
				}
				// Copied first because pop_back destroys the frame `v` refers to.
				size_t done = v;
				work.pop_back();
				if (!work.empty()) {
					low[work.back().first] = std::min(low[work.back().first], low[done]);
				}
				// Equality means no earlier node on the stack can be reached, so `done` and all
				// nodes above it form one component.
				if (low[done] == index[done]) {
					std::vector<size_t> component;
					size_t member = 0;
					do {
						member = stack.back();
						stack.pop_back();
						on_stack[member] = false;
						component.push_back(member);
					} while (member != done);
					found.push_back(std::move(component));
				}
			}
		}
		// Tarjan finishes sinks first; readers must come after what they read.
		std::reverse(found.begin(), found.end());
		return found;
	}

private:
	std::map<std::string, size_t> index_;
	std::vector<std::string> names_;
	std::vector<std::set<size_t>> edges_;
};

[[noreturn]] void RefuseCycle(const char *through, const std::string &read, const std::string &written,
                              const std::string &rule) {
	throw RuleError(std::string("Non-stratifiable Datalog program detected: ") + through +
	                " inside recursion cycle involving property/relationship '" + read + "' and '" + written +
	                "' (rule " + rule + "); nothing was evaluated.");
}

} // namespace

std::vector<Stratum> Stratify(const std::vector<RuleDependencies> &rules) {
	RelationGraph graph;
	std::set<size_t> written;
	// All writes are entered before any read is looked at, since a rule may read what a later rule
	// writes.
	for (const auto &rule : rules) {
		for (const auto &relation : rule.writes) {
			written.insert(graph.Node(relation));
		}
	}
	for (const auto &rule : rules) {
		for (const auto &read : rule.reads) {
			auto found = written.find(graph.Node(read.relation));
			if (found == written.end()) {
				continue; // stored data no rule writes: a source, never part of a cycle
			}
			for (const auto &relation : rule.writes) {
				graph.Edge(*found, graph.Node(relation));
			}
		}
		// What one rule writes is written together, so it shares one stratum.
		for (size_t i = 1; i < rule.writes.size(); i++) {
			size_t a = graph.Node(rule.writes[0]), b = graph.Node(rule.writes[i]);
			graph.Edge(a, b);
			graph.Edge(b, a);
		}
	}
	std::vector<size_t> component_of(graph.size(), 0);
	auto components = graph.Components();
	for (size_t c = 0; c < components.size(); c++) {
		for (size_t node : components[c]) {
			component_of[node] = c;
		}
	}
	std::vector<Stratum> strata;
	std::map<size_t, size_t> stratum_of_component;
	for (size_t c = 0; c < components.size(); c++) {
		std::vector<size_t> members;
		for (size_t node : components[c]) {
			if (written.count(node) > 0) {
				members.push_back(node);
			}
		}
		if (members.empty()) {
			continue;
		}
		// Numbers follow the order of first writing, so sorting undoes the order in which Tarjan
		// popped the members.
		std::sort(members.begin(), members.end());
		Stratum stratum;
		for (size_t node : members) {
			stratum.relations.push_back(graph.Name(node));
		}
		// A lone relation forms a component whether or not it reads itself, so only its self-edge
		// tells the two cases apart.
		stratum.recursive = members.size() > 1 || graph.HasEdge(members[0], members[0]);
		// Skipped components make the two numberings differ: with stored X as component 0 and
		// written P as component 1, P becomes stratum 0.
		stratum_of_component.emplace(c, strata.size());
		strata.push_back(std::move(stratum));
	}
	for (const auto &rule : rules) {
		const size_t home = component_of[graph.Node(rule.writes.front())];
		for (const auto &read : rule.reads) {
			const size_t node = graph.Node(read.relation);
			if (written.count(node) == 0 || component_of[node] != home) {
				continue;
			}
			if (read.kind == ReadKind::Negated) {
				RefuseCycle("negation", read.relation, rule.writes.front(), rule.rule);
			}
			// A semiring lifts only this refusal; negation inside the rule's own component is
			// refused with or without one.
			if (read.kind == ReadKind::Aggregate && !rule.has_semiring) {
				RefuseCycle("aggregation", read.relation, rule.writes.front(), rule.rule);
			}
		}
		strata[stratum_of_component.at(home)].rules.push_back(rule.rule);
	}
	return strata;
}

} // namespace vesk::datalog

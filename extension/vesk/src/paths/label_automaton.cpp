// The label regex of a path query: parsed into a tree with its nesting bounded by the stack, then
// built into a Thompson NFA with epsilon moves.
#include "paths/rpq_search.hpp"

#include "common/stack_room.hpp"
#include "common/utf8.hpp"
#include "paths/rpq_limits.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>

namespace vesk::paths {

namespace {

// The regex as a tree, so that a bounded repetition can be built as copies of its child.
struct Regex {
	enum class Kind { Label, Seq, Alt, Repeat } kind = Kind::Label;
	int64_t label = -1;
	int64_t low = 0;
	int64_t high = -1; // -1: unbounded
	int64_t height = 1; // levels of this tree, which building the automaton recurses through
	std::vector<std::unique_ptr<Regex>> children;
};

class Parser {
public:
	Parser(const std::string &text, const std::vector<std::string> &names)
	    : text_(text), names_(names), max_depth_(DepthTheStackAllows()) {
	}

	std::unique_ptr<Regex> Parse() {
		Skip();
		if (at_ >= text_.size()) {
			throw RpqError("the path pattern is empty; it needs at least one relationship label");
		}
		auto tree = Alternation();
		Skip();
		if (at_ != text_.size()) {
			Fail("unexpected \"" + std::string(CharacterAt(text_, at_)) + "\"");
		}
		return tree;
	}

private:
	const std::string &text_;
	const std::vector<std::string> &names_;
	size_t at_ = 0;
	size_t depth_ = 0;
	size_t max_depth_;

	// Parsing, building the automaton and freeing the tree recurse once per level of nesting: the
	// deepest nesting the rest of this thread's stack takes (DuckDB may run the walk on a worker
	// thread with a small stack).
	static size_t DepthTheStackAllows() {
		size_t room = StackRoom();
		return room <= STACK_RESERVE ? 0 : (room - STACK_RESERVE) / STACK_PER_NODE_LEVEL;
	}
	void CheckDepth(size_t depth) const {
		if (depth > max_depth_) {
			throw RpqError("the path pattern nests its groups and repetitions more than " + std::to_string(max_depth_) +
			               " levels deep, more than the stack of the thread running the walk can take");
		}
	}

	[[noreturn]] void Fail(const std::string &what) const {
		throw RpqError("the path pattern \"" + text_ + "\" cannot be read at position " + std::to_string(at_) + ": " +
		               what);
	}
	void Skip() {
		while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
			at_++;
		}
	}
	bool Take(char c) {
		Skip();
		if (at_ < text_.size() && text_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}
	// Adds `child` under `node`, whose height then covers it, within the depth the stack allows.
	void Adopt(Regex &node, std::unique_ptr<Regex> child) const {
		node.height = std::max(node.height, child->height + 1);
		CheckDepth(static_cast<size_t>(node.height));
		node.children.push_back(std::move(child));
	}
	std::unique_ptr<Regex> Group(Regex::Kind kind, std::unique_ptr<Regex> first) {
		auto node = std::make_unique<Regex>();
		node->kind = kind;
		Adopt(*node, std::move(first));
		return node;
	}
	// A run of `item`s joined by `separator`, as one `kind` node; a single item stands alone.
	std::unique_ptr<Regex> Joined(Regex::Kind kind, char separator, std::unique_ptr<Regex> (Parser::*item)()) {
		auto first = (this->*item)();
		if (!Take(separator)) {
			return first;
		}
		auto node = Group(kind, std::move(first));
		do {
			Adopt(*node, (this->*item)());
		} while (Take(separator));
		return node;
	}
	std::unique_ptr<Regex> Alternation() {
		return Joined(Regex::Kind::Alt, '|', &Parser::Sequence);
	}
	std::unique_ptr<Regex> Sequence() {
		return Joined(Regex::Kind::Seq, '.', &Parser::Postfix);
	}
	int64_t Number() {
		Skip();
		size_t begin = at_;
		while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
			at_++;
		}
		if (begin == at_) {
			Fail("a repetition bound must be a whole number of at least 0");
		}
		if (at_ - begin > 6 || std::stoll(text_.substr(begin, at_ - begin)) > kMaxRepeatBound) {
			Fail("a repetition bound may be at most " + std::to_string(kMaxRepeatBound));
		}
		return std::stoll(text_.substr(begin, at_ - begin));
	}
	std::unique_ptr<Regex> Postfix() {
		auto node = Atom();
		while (true) {
			int64_t low;
			int64_t high;
			if (Take('*')) {
				low = 0, high = -1;
			} else if (Take('+')) {
				low = 1, high = -1;
			} else if (Take('?')) {
				low = 0, high = 1;
			} else if (Take('{')) {
				low = Number();
				high = low;
				if (Take(',')) {
					Skip();
					high = (at_ < text_.size() && text_[at_] == '}') ? -1 : Number();
				}
				if (!Take('}')) {
					Fail("a repetition bound is not closed by \"}\"");
				}
				if (high >= 0 && high < low) {
					Fail("the repetition bounds {" + std::to_string(low) + "," + std::to_string(high) +
					     "} are reversed");
				}
			} else {
				return node;
			}
			auto repeat = Group(Regex::Kind::Repeat, std::move(node));
			repeat->low = low;
			repeat->high = high;
			node = std::move(repeat);
		}
	}
	std::unique_ptr<Regex> Atom() {
		Skip();
		if (Take('(')) {
			CheckDepth(++depth_);
			auto inner = Alternation();
			if (!Take(')')) {
				Fail("a parenthesis is not closed");
			}
			depth_--;
			return inner;
		}
		if (!Take('`')) {
			Fail("expected a label between backticks or a parenthesis");
		}
		size_t end = text_.find('`', at_);
		if (end == std::string::npos) {
			Fail("a label is not closed by a backtick");
		}
		std::string name = text_.substr(at_, end - at_);
		at_ = end + 1;
		auto found = std::find(names_.begin(), names_.end(), name);
		if (found == names_.end()) {
			Fail("the label \"" + name + "\" names no relationship of the query");
		}
		auto node = std::make_unique<Regex>();
		node->label = found - names_.begin();
		return node;
	}
};

struct Fragment {
	int64_t start;
	int64_t end;
};

// How a repetition is built: one with a finite upper bound of at least `open_from` is built without
// that bound (see find_paths for when that gives the same answer); `smallest_opened` records the
// lowest bound so dropped.
struct BuildRule {
	int64_t open_from = INT64_MAX;
	int64_t smallest_opened = INT64_MAX;
};

Fragment Build(LabelAutomaton &nfa, const Regex &node, BuildRule &rule) {
	if (nfa.StateCount() > kMaxAutomatonStates) {
		throw RpqError("the path pattern's repetitions are too large to walk");
	}
	switch (node.kind) {
	case Regex::Kind::Label: {
		Fragment f {nfa.AddState(), nfa.AddState()};
		nfa.AddMove(f.start, node.label, f.end);
		return f;
	}
	case Regex::Kind::Seq: {
		Fragment whole = Build(nfa, *node.children[0], rule);
		for (size_t i = 1; i < node.children.size(); i++) {
			Fragment next = Build(nfa, *node.children[i], rule);
			nfa.AddEpsilon(whole.end, next.start);
			whole.end = next.end;
		}
		return whole;
	}
	case Regex::Kind::Alt: {
		Fragment f {nfa.AddState(), nfa.AddState()};
		for (const auto &child : node.children) {
			Fragment branch = Build(nfa, *child, rule);
			nfa.AddEpsilon(f.start, branch.start);
			nfa.AddEpsilon(branch.end, f.end);
		}
		return f;
	}
	case Regex::Kind::Repeat:
		break;
	}
	const Regex &child = *node.children[0];
	Fragment whole {nfa.AddState(), -1};
	whole.end = whole.start;
	for (int64_t i = 0; i < node.low; i++) {
		Fragment copy = Build(nfa, child, rule);
		nfa.AddEpsilon(whole.end, copy.start);
		whole.end = copy.end;
	}
	if (node.high >= rule.open_from) {
		rule.smallest_opened = std::min(rule.smallest_opened, node.high);
	}
	if (node.high < 0 || node.high >= rule.open_from) {
		Fragment loop = Build(nfa, child, rule);
		int64_t after = nfa.AddState();
		nfa.AddEpsilon(whole.end, loop.start);
		nfa.AddEpsilon(whole.end, after);
		nfa.AddEpsilon(loop.end, loop.start);
		nfa.AddEpsilon(loop.end, after);
		whole.end = after;
		return whole;
	}
	int64_t after = nfa.AddState();
	for (int64_t i = node.low; i < node.high; i++) {
		Fragment copy = Build(nfa, child, rule);
		nfa.AddEpsilon(whole.end, after);
		nfa.AddEpsilon(whole.end, copy.start);
		whole.end = copy.end;
	}
	nfa.AddEpsilon(whole.end, after);
	whole.end = after;
	return whole;
}

} // namespace

LabelAutomaton::LabelAutomaton(const std::string &regex, const std::vector<std::string> &label_names,
                               int64_t open_from) {
	Parser parser(regex, label_names);
	auto tree = parser.Parse();
	BuildRule rule;
	rule.open_from = open_from;
	Fragment whole = Build(*this, *tree, rule);
	smallest_opened_ = rule.smallest_opened;
	start_ = whole.start;
	accept_ = whole.end;
}

int64_t LabelAutomaton::AddState() {
	moves_.emplace_back();
	epsilon_.emplace_back();
	return static_cast<int64_t>(moves_.size()) - 1;
}

void LabelAutomaton::AddMove(int64_t from, int64_t label, int64_t to) {
	moves_[from].emplace_back(label, to);
}

void LabelAutomaton::AddEpsilon(int64_t from, int64_t to) {
	epsilon_[from].push_back(to);
}

std::vector<int64_t> LabelAutomaton::Closure(std::vector<int64_t> states) const {
	std::set<int64_t> seen(states.begin(), states.end());
	while (!states.empty()) {
		int64_t s = states.back();
		states.pop_back();
		for (int64_t t : epsilon_[s]) {
			if (seen.insert(t).second) {
				states.push_back(t);
			}
		}
	}
	return std::vector<int64_t>(seen.begin(), seen.end());
}

} // namespace vesk::paths

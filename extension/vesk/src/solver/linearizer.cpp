/*
 * Turns a problem AST into a LinearizedProblem, reading the concept data through queries that it
 * builds as AST text, compiles to SQL and wraps so that their columns are named c1, c2 and so on.
 * The alias table is filled first and nearly every later step looks names up in it; variables come
 * next, then constraints and the objective. Helpers classify nodes (aggregates, bridge calls,
 * existence tests), resolve a term to a decision variable by its index, and refuse reads that
 * cannot be linearized. Others produce the SQL for row and group keys, whose column positions
 * depend on the number of key parts of each alias.
 */
#include "solver/linearizer.hpp"

#include "solver/linearizer_pass.hpp"

#include "common/sql_writer.hpp"
#include "compiler/ast_queries.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vesk::solver {

using ast::Node;
using ast::NodeCode;

// Seventeen significant digits are enough for a double to be parsed back to the same value, at the
// price of longer text: 0.1 becomes 0.10000000000000001.
std::string NumberText(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

// Accepts the text only if all of it is a number, so "12abc" gives nullopt. Empty text does too.
std::optional<double> ParseNumber(const std::string &text) {
	if (text.empty()) {
		return std::nullopt;
	}
	double parsed = 0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
	if (error == std::errc() && end == text.data() + text.size()) {
		return parsed;
	}
	// std::stod takes some forms that from_chars rejects, such as a leading plus sign or leading
	// blanks. It throws on text that is no number or is out of range, which ends here as nullopt;
	// the check on used rejects trailing characters.
	try {
		size_t used = 0;
		double value = std::stod(text, &used);
		if (used == text.size()) {
			return value;
		}
	} catch (const std::exception &) {
	}
	return std::nullopt;
}

// The order matters: aliases must be known before FindIntegerKeys and before any term is resolved,
// and variables before the constraints and objective that read them. The result is moved out at
// the end, so a Linearizer is good for one run.
LinearizedProblem Linearizer::Run() {
	if (problem_.code != NodeCode::Problem || problem_.size() != 4) {
		throw ModelError("The problem AST must be one problem node with its variable, constraint, objective and "
		                 "reference sections.");
	}
	// The map holds pointers into the problem tree, which must therefore outlive this object. If
	// two scans share a name, emplace keeps the first.
	for (const auto &reference : problem_.Child(3).children) {
		if (reference->code == NodeCode::Scan) {
			aliases_.emplace(reference->name, reference.get());
		}
	}
	FindIntegerKeys();
	for (const auto &variable : problem_.Child(0).children) {
		AddVariable(*variable);
	}
	// A separate pass after the variables are added, so that the bound of the first variable is
	// also checked against the last one. Children 0 and 1 are the bounds, and those from 4 on are
	// filters.
	for (const auto &variable : problem_.Child(0).children) {
		const std::string where = "Variable '" + variable->name + "'";
		for (size_t i = 0; i < variable->size(); i++) {
			if (i == 2 || i == 3) {
				continue; // its concept and its member
			}
			RefuseVariableRead(variable->Child(i), i < 2 ? "its bound" : "its filter", where);
		}
	}
	for (const auto &constraint : problem_.Child(1).children) {
		AddConstraint(*constraint);
	}
	// No objective at all is accepted; only a second one is an error.
	if (problem_.Child(2).size() > 1) {
		throw ModelError("A problem has at most one objective.");
	}
	for (const auto &objective : problem_.Child(2).children) {
		AddObjective(*objective);
	}
	return std::move(result_);
}

const Node &Linearizer::ScanOf(const std::string &alias, const std::string &where) const {
	auto found = aliases_.find(alias);
	if (found == aliases_.end()) {
		throw ModelError(where + ": the alias '" + alias + "' is not among the problem's concept references.");
	}
	return *found->second;
}

// A registered concept without key columns is identified by its member "id", so the returned list
// has at least one entry. The order of the list fixes the order of the key columns in each query.
std::vector<std::string> Linearizer::KeyMembers(const std::string &concept_name, const std::string &where) const {
	auto concept_entry = catalog_.FindConcept(concept_name);
	if (!concept_entry) {
		throw ModelError(where + ": the concept '" + concept_name + "' is not registered with the engine.");
	}
	if (concept_entry->key_columns.empty()) {
		return {"id"};
	}
	return concept_entry->key_columns;
}

// The number of consecutive query columns that the key of this alias takes up. Code that computes
// column positions must advance by this number, not by one per alias.
size_t Linearizer::KeyParts(const std::string &alias, const std::string &where) const {
	return KeyMembers(ScanOf(alias, where).value, where).size();
}

// Writes each key member as AST text, name first and alias second: member id of alias o gives
// [1,id,o]. Both are escaped because a comma or bracket in a name would break the text.
std::vector<std::string> Linearizer::KeyNodes(const std::string &alias, const std::string &where) const {
	std::vector<std::string> out;
	for (const auto &member : KeyMembers(ScanOf(alias, where).value, where)) {
		out.push_back("[1," + Escape(member) + "," + Escape(alias) + "]");
	}
	return out;
}

void Linearizer::AddKeyNodes(std::vector<std::string> &projections, const std::string &alias,
                             const std::string &where) const {
	for (auto &node : KeyNodes(alias, where)) {
		projections.push_back(std::move(node));
	}
}

// Percent-encodes each byte outside the kept set, so "a,b" becomes "a%2Cb". The loop variable must
// be unsigned: std::isalnum is undefined for other negative values, and the shift must yield an
// index from 0 to 15.
std::string Linearizer::Escape(const std::string &text) {
	static const char *hex = "0123456789ABCDEF";
	std::string out;
	for (unsigned char c : text) {
		if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
			out.push_back(static_cast<char>(c));
		} else {
			out.push_back('%');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

// Gathers the aliases a node reads, without duplicates and in order of first appearance. With
// skip_sums, an aggregate contributes only the concepts it is grouped by, which gives the aliases
// that bind a row rather than those that are summed over.
void Linearizer::CollectAliases(const Node &node, std::vector<std::string> &out, bool skip_sums) const {
	if (skip_sums && IsAggregate(node)) {
		// The concepts an aggregate is grouped by (.per) are part of the row's binding; the rest, the members
		// whose values it is grouped by among them, is aggregated over.
		for (size_t i = 1; i < node.size(); i++) {
			if (node.Child(i).code == NodeCode::Grouping) {
				for (const auto &part : node.Child(i).children) {
					if (IsEntityGrouping(*part)) {
						CollectAliases(*part, out);
					}
				}
			}
		}
		return;
	}
	// Names that are not among the concept references are dropped silently here; CheckAliases is
	// what reports them for columns.
	auto add = [&](const std::string &alias) {
		if (aliases_.count(alias) != 0 && std::find(out.begin(), out.end(), alias) == out.end()) {
			out.push_back(alias);
		}
	};
	// An existence test binds its own entity, so that alias is left out of the row's. For a test
	// on i reached from o, whose filter reads i and p, this adds o from the path and p from the
	// filter.
	if (const Node *scan = skip_sums ? nullptr : ExistenceScan(node)) {
		const Node *path = PathOf(*scan);
		if (path != nullptr) {
			add(path->value);
		}
		std::vector<std::string> inner;
		const Node &count = node.Child(0);
		// Child 0 is the scan itself, so the walk starts at 1.
		for (size_t i = 1; i < count.size(); i++) {
			CollectAliases(count.Child(i), inner, false);
		}
		for (const auto &alias : inner) {
			if (alias != scan->name) {
				add(alias);
			}
		}
		return;
	}
	if (node.code == NodeCode::Column || node.code == NodeCode::Scan) {
		add(node.code == NodeCode::Column ? node.value : node.name);
	}
	if (IsBridgeCall(node)) {
		// A call of a member stored in a bridge reads its source alias and its target alias.
		add(node.value);
		add(node.Child(0).value);
	}
	// A scan's path names the alias it was reached from, which the scan does not read: the queries bring it
	// in along the path (WithPathSources), never as an alias of the row.
	const Node *path = node.code == NodeCode::Scan ? PathOf(node) : nullptr;
	for (const auto &child : node.children) {
		// Compares node addresses, so just the path is skipped, whether it is a direct child or
		// wrapped in a one-child node. Another column below the scan, for instance in a filter, is
		// still collected.
		if (child.get() != path && !(path != nullptr && child->size() == 1 && &child->Child(0) == path)) {
			CollectAliases(*child, out, skip_sums);
		}
	}
}

// Returns null both for a node that is no existence test and for a test whose body is not a plain
// scan, so callers treat the latter like any other node.
const Node *Linearizer::ExistenceScan(const Node &node) {
	if (!compiler::IsExistenceTest(node)) {
		return nullptr;
	}
	const Node &body = node.Child(0).Child(0);
	return body.code == NodeCode::Scan ? &body : nullptr;
}

// Keeps descending below a test it has found, so the entities of nested tests are collected as
// well. QueryAst needs them among the scans although CollectAliases leaves them out of the row.
void Linearizer::CollectExistenceAliases(const Node &node, std::vector<std::string> &out) const {
	if (const Node *scan = ExistenceScan(node)) {
		if (aliases_.count(scan->name) != 0 && std::find(out.begin(), out.end(), scan->name) == out.end()) {
			out.push_back(scan->name);
		}
	}
	for (const auto &child : node.children) {
		CollectExistenceAliases(*child, out);
	}
}

// The source alias is in the node's value and the target alias in the value of its constant first
// child. The size check also lets callers read Child(1).
bool Linearizer::IsBridgeCall(const Node &node) {
	return node.code == NodeCode::ValueRelationshipCall && node.size() >= 2 && node.Child(0).code == NodeCode::Constant;
}

void Linearizer::CollectBridgeCalls(const Node &node, std::vector<const Node *> &out) {
	if (IsBridgeCall(node) && node.Child(1).code == NodeCode::Scan && node.Child(1).value == "Primitive") {
		out.push_back(&node);
	}
	for (const auto &child : node.children) {
		CollectBridgeCalls(*child, out);
	}
}

// A column with an empty alias passes. Otherwise the first unknown alias throws, before a query is
// built that could not bind it.
void Linearizer::CheckAliases(const Node &node, const std::string &where) const {
	if (node.code == NodeCode::Column && !node.value.empty() && aliases_.count(node.value) == 0) {
		throw ModelError(where + ": the term " + node.value + "." + node.name + " reads the alias '" + node.value +
		                 "', which is not among the problem's concept references.");
	}
	for (const auto &child : node.children) {
		CheckAliases(*child, where);
	}
}

bool Linearizer::IsSum(const Node &node) {
	return node.code == NodeCode::FunctionCall && node.name == "sum";
}

bool Linearizer::IsAggregateName(const std::string &name) {
	static const std::set<std::string> names = {"sum", "min", "max", "count", "avg", "mean"};
	return names.count(name) != 0;
}

bool Linearizer::IsAggregate(const Node &node) {
	return node.code == NodeCode::FunctionCall && IsAggregateName(node.name);
}

// Separates the two kinds of grouping: a scan, bare or under a one-child alias node, groups by an
// entity; anything else is a value key.
bool Linearizer::IsEntityGrouping(const Node &part) {
	return part.code == NodeCode::Scan ||
	       (part.code == NodeCode::Alias && part.size() == 1 && part.Child(0).code == NodeCode::Scan);
}

// The grouping parts that IsEntityGrouping rejects, in their written order. The pointers lead into
// the aggregate's tree and are valid only as long as it lives.
std::vector<const Node *> Linearizer::ValueKeys(const Node &aggregate) {
	std::vector<const Node *> out;
	for (size_t i = 1; i < aggregate.size(); i++) {
		if (aggregate.Child(i).code == NodeCode::Grouping) {
			for (const auto &part : aggregate.Child(i).children) {
				if (!IsEntityGrouping(*part)) {
					out.push_back(part.get());
				}
			}
		}
	}
	return out;
}

void Linearizer::CollectValueAggregates(const Node &node, std::vector<const Node *> &out) {
	if (IsAggregate(node)) {
		if (!ValueKeys(node).empty()) {
			out.push_back(&node);
		}
		// The arguments of an aggregate are not searched, so an aggregate nested in another is not
		// reported.
		return;
	}
	for (const auto &child : node.children) {
		CollectValueAggregates(*child, out);
	}
}

std::string Linearizer::DataText(const Node &node) const {
	if (!ContainsAggregate(node)) {
		return ast::PrintAst(node);
	}
	// PrepareAggregates replaces children through their parent, so a node that is itself an
	// aggregate needs one. Working on a copy leaves the problem tree unchanged.
	Node holder;
	holder.children.push_back(ast::CopyTree(node));
	PrepareAggregates(holder);
	return ast::PrintAst(*holder.children[0]);
}

bool Linearizer::ContainsAggregate(const Node &node) {
	return IsAggregate(node) || std::any_of(node.children.begin(), node.children.end(),
	                                        [](const auto &child) { return ContainsAggregate(*child); });
}

// Rewrites the outermost aggregates below the parent: each gets the filters that apply to it, and
// a sum is wrapped as coalesce(sum, 0). It does not descend into an aggregate, nor into the
// wrapper it has just made.
void Linearizer::PrepareAggregates(Node &parent) const {
	for (auto &child : parent.children) {
		if (!IsAggregate(*child)) {
			PrepareAggregates(*child);
			continue;
		}
		AddInnerFilters(*child);
		// For min, max, avg and the like, no rows does not mean zero, so they get no default.
		if (child->name != "sum") {
			continue;
		}
		// A sum over no rows (or over missing values only) adds nothing up: it is 0, as a sum of decision
		// variables over no rows is.
		auto wrapper = std::make_unique<Node>();
		wrapper->code = NodeCode::FunctionCall;
		wrapper->name = "coalesce";
		wrapper->comma_before_children = true;
		auto zero = std::make_unique<Node>();
		zero->code = NodeCode::Constant;
		zero->value = "0";
		wrapper->children.push_back(std::move(child));
		wrapper->children.push_back(std::move(zero));
		child = std::move(wrapper);
	}
}

// Copies into the aggregate those inner filters that restrict what it reads. If it reads i and the
// outer aliases are {o}, a filter on i and o is taken; one on i and p is not, as p is bound
// nowhere, and one on o alone is not, as it shares nothing with the aggregate.
void Linearizer::AddInnerFilters(Node &aggregate) const {
	std::vector<std::string> read;
	CollectAliases(aggregate, read);
	std::vector<const Node *> taken;
	for (const Node *filter : inner_filters_) {
		std::vector<std::string> reads;
		CollectAliases(*filter, reads);
		bool shares = false;
		bool within = true;
		for (const auto &alias : reads) {
			const bool summed = std::find(read.begin(), read.end(), alias) != read.end();
			shares = shares || summed;
			within = within && (summed || std::find(outer_aliases_.begin(), outer_aliases_.end(), alias) !=
			                                  outer_aliases_.end());
		}
		if (shares && within) {
			taken.push_back(filter);
		}
	}
	if (taken.empty()) {
		return;
	}
	Node *filters = nullptr;
	for (auto &part : aggregate.children) {
		if (part->code == NodeCode::Filters) {
			filters = part.get();
		}
	}
	if (filters == nullptr) {
		auto created = std::make_unique<Node>();
		created->code = NodeCode::Filters;
		created->comma_before_children = true;
		filters = created.get();
		// The new node goes right after the aggregated expression at index 0, which other code
		// relies on by looking for groupings from index 1.
		aggregate.children.insert(aggregate.children.begin() + (aggregate.children.empty() ? 0 : 1), std::move(created));
	}
	// Copies are needed because the same filter may apply to several aggregates and each tree owns
	// its children.
	for (const Node *filter : taken) {
		filters->children.push_back(ast::CopyTree(*filter));
	}
}

// Breadth-first list of the concept and its ancestors, nearest first. The list doubles as the work
// queue, hence the index loop, since push_back can invalidate iterators. The duplicate check also
// ends the walk if parents form a cycle.
std::vector<std::string> Linearizer::Lineage(const std::string &concept_name) const {
	std::vector<std::string> out {concept_name};
	for (size_t i = 0; i < out.size(); i++) {
		if (auto entry = catalog_.FindConcept(out[i])) {
			for (const auto &parent : entry->parents) {
				if (std::find(out.begin(), out.end(), parent) == out.end()) {
					out.push_back(parent);
				}
			}
		}
	}
	return out;
}

// The first argument is the more specific concept. A concept is a kind of itself, even when it is
// not registered.
bool Linearizer::IsKindOf(const std::string &concept_name, const std::string &ancestor) const {
	auto concepts = Lineage(concept_name);
	return std::find(concepts.begin(), concepts.end(), ancestor) != concepts.end();
}

// Looks at the concept first and then up through its ancestors. A relationship of that name stored
// in some other way does not stop the search, so an ancestor's join table can still be found.
std::optional<catalog::Relationship> Linearizer::BridgeRelationship(const std::string &concept_name,
                                                                    const std::string &name) const {
	for (const auto &current : Lineage(concept_name)) {
		auto relationship = catalog_.FindRelationship(current, name);
		if (relationship && relationship->mapping.kind == catalog::MappingKind::JoinTable) {
			return relationship;
		}
	}
	return std::nullopt;
}

const Node *Linearizer::BindingCall(const std::string &name) const {
	for (const Node *call : bridge_calls_) {
		if (call->Child(1).name == name) {
			return call;
		}
	}
	return nullptr;
}

// Gives the index in variables_ of the decision variable a node stands for, or -1. A variable
// declared on a concept also covers reads through its subtypes: with one on Animal.weight,
// d.weight matches where d scans Dog, a child of Animal. The reverse gives -1 and is left to
// RefusePartialRead.
int Linearizer::VariableOf(const Node &node) const {
	if (node.code == NodeCode::Scan && node.value == "Primitive") {
		const Node *call = BindingCall(node.name);
		return call == nullptr ? -1 : BridgeVariableOf(*call);
	}
	if (node.code != NodeCode::Column) {
		return -1;
	}
	auto scan = aliases_.find(node.value);
	if (scan == aliases_.end()) {
		return -1;
	}
	for (size_t i = 0; i < variables_.size(); i++) {
		if (variables_[i].member == node.name && IsKindOf(scan->second->value, variables_[i].concept_name)) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

// A bridge member is a decision variable if some variable's concept is mapped to the same table,
// its member to the value column, and its keys are exactly the source key followed by the target
// key. The same two keys in the opposite order do not match.
int Linearizer::BridgeVariableOf(const Node &call) const {
	auto source = aliases_.find(call.value);
	if (source == aliases_.end()) {
		return -1;
	}
	auto relationship = BridgeRelationship(source->second->value, call.name);
	if (!relationship || !relationship->mapping.value_column) {
		return -1;
	}
	const auto &mapping = relationship->mapping;
	for (size_t i = 0; i < variables_.size(); i++) {
		auto domain = catalog_.FindConcept(variables_[i].concept_name);
		auto member = catalog_.FindProperty(variables_[i].concept_name, variables_[i].member);
		if (domain && member && domain->table == mapping.table && member->column == *mapping.value_column &&
		    domain->key_columns == std::vector<std::string> {mapping.source_key, mapping.target_key}) {
			// Checked only once a variable matches, so bridges with qualified keys that are plain
			// data do not fail here.
			if (mapping.source_qualified || mapping.target_qualified) {
				throw ModelError(reading_ + ": the bridge member " + call.value + "." + call.name +
				                 " stores qualified keys, which a decision variable over it does not read.");
			}
			return static_cast<int>(i);
		}
	}
	return -1;
}

// Expects a node that VariableOf has resolved, since for a scan there must be a binding call to
// read. Source comes before target, the key order that BridgeVariableOf demands.
std::vector<std::string> Linearizer::OccurrenceAliases(const Node &node) const {
	if (node.code == NodeCode::Scan) {
		const Node *call = BindingCall(node.name);
		return {call->value, call->Child(0).value};
	}
	return {node.value};
}

// Finds the first column that reads a variable's member, through either a subtype or a supertype
// of its concept. That makes it wider than VariableOf for columns, but it does not look at bridge
// scans.
const Node *Linearizer::VariableMemberRead(const Node &node) const {
	if (node.code == NodeCode::Column) {
		auto scan = aliases_.find(node.value);
		if (scan != aliases_.end()) {
			for (const auto &variable : variables_) {
				if (variable.member == node.name && (IsKindOf(scan->second->value, variable.concept_name) ||
				                                     IsKindOf(variable.concept_name, scan->second->value))) {
					return &node;
				}
			}
		}
	}
	for (const auto &child : node.children) {
		if (const Node *read = VariableMemberRead(*child)) {
			return read;
		}
	}
	return nullptr;
}

void Linearizer::RefuseVariableRead(const Node &node, const std::string &what, const std::string &where) const {
	if (const Node *read = VariableMemberRead(node)) {
		throw ModelError(where + ": " + what + " reads the decision variable " + DescribeTerm(*read) +
		                 ", which is decided by this solve and cannot select rows, group them or bound "
		                 "another variable; state it as a constraint instead.");
	}
}

// Looks for the case VariableOf turns down, a member read through a supertype of the variable's
// concept, to explain it with a specific message. Other reads of a variable fall through to the
// general refusal.
void Linearizer::RefusePartialRead(const Node &node, const std::string &where) const {
	const Node *read = VariableMemberRead(node);
	if (read == nullptr || read->code != NodeCode::Column) {
		return;
	}
	// The lookup cannot fail: VariableMemberRead returns only columns whose alias is known.
	auto scan = aliases_.find(read->value);
	for (const auto &variable : variables_) {
		if (variable.member == read->name && IsKindOf(variable.concept_name, scan->second->value)) {
			throw ModelError(where + ": the term " + DescribeTerm(*read) + " reads the member '" + read->name +
			                 "' through the concept " + scan->second->value + ", but the decision variable '" +
			                 variable.name + "' over it is declared on " + variable.concept_name +
			                 ", a subtype; read it through " + variable.concept_name + " or declare the variable on " +
			                 scan->second->value + ".");
		}
	}
	RefuseVariableRead(node, "the term " + DescribeTerm(node), where);
}

bool Linearizer::ContainsVariable(const Node &node) const {
	if (VariableOf(node) >= 0) {
		return true;
	}
	for (const auto &child : node.children) {
		if (ContainsVariable(*child)) {
			return true;
		}
	}
	return false;
}

// The column found holds the alias the scan is reached from in its value and the relationship in
// its name. Null means that the scan is not reached along a path.
const Node *Linearizer::PathOf(const Node &scan) {
	for (const auto &child : scan.children) {
		if (child->code == NodeCode::Column) {
			return child.get();
		}
		if (child->code == NodeCode::Alias && child->size() == 1 && child->Child(0).code == NodeCode::Column) {
			return &child->Child(0);
		}
	}
	return nullptr;
}

// Adds the aliases that paths start from. The list grows while it is walked, so chains resolve
// fully: for l reached from o and o from c, {l} becomes {l, o, c}. The aliases passed in keep
// their positions.
std::vector<std::string> Linearizer::WithPathSources(std::vector<std::string> aliases, const std::string &where) const {
	for (size_t i = 0; i < aliases.size(); i++) {
		const Node &scan = ScanOf(aliases[i], where);
		const Node *path = PathOf(scan);
		if (path == nullptr) {
			continue;
		}
		const std::string reached = "the reference '" + aliases[i] + "' reached through " + path->value + "." +
		                            path->name;
		for (const auto &child : scan.children) {
			// A left join along the path would bind the reference to no entity on some rows, and a row of a
			// constraint or a term of a sum has no instance to read there.
			if (child->code == NodeCode::Constant && child->name == "optional" && child->value == "true") {
				throw ModelError(where + ": " + reached +
				                 " is optional; a problem reads only references that every row binds, so "
				                 "drop .optional() or filter the rows it leaves unbound.");
			}
		}
		auto source = aliases_.find(path->value);
		if (source == aliases_.end()) {
			throw ModelError(where + ": " + reached + " starts at the alias '" + path->value +
			                 "', which is not among the problem's concept references.");
		}
		if (!catalog_.FindRelationship(source->second->value, path->name)) {
			throw ModelError(where + ": " + reached + " follows '" + path->name + "', which is not a relationship of " +
			                 source->second->value +
			                 " registered with the engine; the solver joins only along declared relationships.");
		}
		if (std::find(aliases.begin(), aliases.end(), path->value) == aliases.end()) {
			aliases.push_back(path->value);
		}
	}
	return aliases;
}

// Builds the text of a whole query. The order of the projections decides which of them becomes c1,
// c2 and so on in QueryText, so callers must count key columns in that same order.
std::string Linearizer::QueryAst(const std::vector<std::string> &projections, const std::vector<const Node *> &filters,
                                 const std::vector<std::string> &aliases, const std::string &where) const {
	std::string text = "[9,,,[10,,,";
	for (const auto &projection : projections) {
		text += projection;
	}
	text += "][11,,,";
	for (const Node *filter : filters) {
		text += ast::PrintAst(*filter);
	}
	text += "][12,,,][13,,,";
	// The existence tests' own entities are scanned too: the query compiler binds each in its test.
	std::vector<std::string> scanned = aliases;
	for (const Node *filter : filters) {
		CollectExistenceAliases(*filter, scanned);
	}
	for (const auto &projection : projections) {
		// The text test spares parsing projections that cannot hold an existence test.
		if (projection.find("[6,") != std::string::npos) {
			CollectExistenceAliases(*ast::ParseAst(projection), scanned);
		}
	}
	for (const auto &alias : WithPathSources(scanned, where)) {
		text += ast::PrintAst(ScanOf(alias, where));
	}
	text += "][15,,,]]";
	return text;
}

// The ordering is applied to the outer query, so order_by can use the names c1, c2 and so on.
ResultColumns Linearizer::RunQuery(const std::string &query_ast_text, size_t columns, const std::string &select_list,
                                   const std::string &order_by, bool distinct) const {
	std::string text = QueryText(query_ast_text, columns, select_list, distinct);
	if (!order_by.empty()) {
		text += " ORDER BY " + order_by;
	}
	return data_.query(text);
}

// The column count must agree with the projections of the query. For two columns and the select
// list "c2" the result is SELECT c2 FROM (...) AS q(c1, c2).
std::string Linearizer::QueryText(const std::string &query_ast_text, size_t columns, const std::string &select_list,
                                  bool distinct) const {
	std::string sql = data_.compile(query_ast_text);
	std::string names;
	for (size_t i = 1; i <= columns; i++) {
		names += (i > 1 ? ", c" : "c") + std::to_string(i);
	}
	std::string source = "(" + sql + ") AS q(" + names + ")";
	// Duplicates are removed over all columns before the select list applies, so rows that differ
	// only in an unselected column are all kept.
	if (distinct) {
		source = "(SELECT DISTINCT * FROM " + source + ") AS q";
	}
	return "SELECT " + select_list + " FROM " + source;
}

// Negative and positive zero compare equal but print differently, which would give one value two
// keys; both become '0.0'. A NULL stays NULL.
std::string Linearizer::ValueText(const std::string &sql) {
	// typeof() is a constant of the column's type: for any column but a floating one DuckDB folds this to the
	// cast alone.
	const std::string text = "CAST(" + sql + " AS VARCHAR)";
	return "CASE WHEN typeof(" + sql + ") IN ('DOUBLE', 'FLOAT') AND " + text + " = '-0.0' THEN '0.0' ELSE " + text +
	       " END";
}

// Backslashes must be doubled first, or those added before underscores would be doubled too. With
// '_' as separator, the parts a_b and c give a\_b_c, while a and b_c give a_b\_c, so different
// keys stay different.
std::string Linearizer::EscapedText(const std::string &text) {
	return "replace(replace(" + text + ", '\\', '\\\\'), '_', '\\_')";
}

std::string Linearizer::EscapedPart(const std::string &sql) {
	return EscapedText(ValueText(sql));
}

// A one-part key is left unescaped, as it has no separator to be confused with. Parts of a longer
// key are escaped and joined.
std::string Linearizer::KeyText(size_t first, size_t parts) {
	if (parts <= 1) {
		return ValueText("c" + std::to_string(first));
	}
	std::string text = "CONCAT_WS('_'";
	for (size_t column = first; column < first + parts; column++) {
		text += ", " + EscapedPart("c" + std::to_string(column));
	}
	return text + ")";
}

// For a concept found to have integer keys this is the bare column, otherwise text, so the SQL
// type of the result depends on the concept.
std::string Linearizer::KeySql(const std::string &alias, size_t first, const std::string &where) const {
	const size_t parts = KeyParts(alias, where);
	if (parts == 1 && integer_keyed_.count(ScanOf(alias, where).value) > 0) {
		return "c" + std::to_string(first);
	}
	return KeyText(first, parts);
}

// Without the integer_columns callback the set stays empty and KeySql reads keys as text. Concepts
// that are unregistered or have several key columns are skipped; one with none listed counts, as
// its key is "id".
void Linearizer::FindIntegerKeys() {
	if (!data_.integer_columns) {
		return;
	}
	// One alias per concept with a one-part identity, one not reached along a path where there is one; the type
	// is that of the projection every query reads.
	std::map<std::string, std::string> alias_of;
	for (const auto &[alias, scan] : aliases_) {
		auto concept_entry = catalog_.FindConcept(scan->value);
		if (!concept_entry || concept_entry->key_columns.size() > 1) {
			continue;
		}
		auto found = alias_of.find(scan->value);
		if (found == alias_of.end()) {
			alias_of.emplace(scan->value, alias);
		} else if (PathOf(*scan) == nullptr && PathOf(ScanOf(found->second, "")) != nullptr) {
			found->second = alias;
		}
	}
	// The keys of every such concept side by side, in one statement that is prepared only.
	std::string probe;
	std::vector<std::string> concepts;
	for (const auto &[concept_name, alias] : alias_of) {
		const std::string where = "Concept '" + concept_name + "'";
		std::string sql;
		try {
			sql = data_.compile(QueryAst(KeyNodes(alias, where), {}, {alias}, where));
		} catch (const std::exception &) {
			continue; // its keys are read as text; the queries that read them report what is wrong
		}
		// Two concepts give SELECT * FROM (...) AS k0(c1), (...) AS k1(c1). Each subquery has one
		// column, so result column i belongs to concepts[i]; a concept that failed to compile is
		// in neither.
		probe += (probe.empty() ? "SELECT * FROM " : ", ") + std::string("(") + sql + ") AS k" +
		         std::to_string(concepts.size()) + "(c1)";
		concepts.push_back(concept_name);
	}
	if (probe.empty()) {
		return;
	}
	const std::vector<bool> integer = data_.integer_columns(probe);
	for (size_t i = 0; i < concepts.size() && i < integer.size(); i++) {
		if (integer[i]) {
			integer_keyed_.insert(concepts[i]);
		}
	}
}

// The key of a row bound by these aliases, whose key columns start at c<first> and follow the
// order of the list. A single alias may yield a bare integer column; several always yield text.
std::string Linearizer::RowKeySql(const std::vector<std::string> &aliases, const std::string &where,
                                  size_t first) const {
	if (aliases.empty()) {
		return "''";
	}
	if (aliases.size() == 1) {
		return KeySql(aliases[0], first, where);
	}
	std::string text = "CONCAT_WS('_'";
	size_t column = first;
	for (const auto &alias : aliases) {
		size_t parts = KeyParts(alias, where);
		// A key of several parts is escaped a second time, so its inner separators differ from the
		// outer one: the key (a, b) followed by c gives a\_b_c.
		text += ", " + EscapedText(KeyText(column, parts));
		column += parts;
	}
	return text + ")";
}

// Extends the row key with value keys, whose columns follow directly after the key columns of the
// aliases. With one alias of one key column, one value and first = 1, the alias is read from c1
// and the value from c2.
std::string Linearizer::GroupKeySql(const std::vector<std::string> &aliases, size_t values,
                                    const std::string &where, size_t first) const {
	if (values == 0) {
		return RowKeySql(aliases, where, first);
	}
	size_t column = first;
	std::vector<std::string> parts;
	for (const auto &alias : aliases) {
		size_t key_parts = KeyParts(alias, where);
		parts.push_back(EscapedText(KeyText(column, key_parts)));
		column += key_parts;
	}
	for (size_t i = 0; i < values; i++, column++) {
		const std::string value = "c" + std::to_string(column);
		// CONCAT_WS leaves out NULL arguments, so ('a', NULL) and (NULL, 'a') would get the same
		// key without a marker. Escaping turns each backslash into a pair or puts it before an
		// underscore, so no escaped value equals \N.
		parts.push_back("coalesce(" + (aliases.empty() && values == 1 ? ValueText(value) : EscapedPart(value)) +
		                ", '\\N')");
	}
	if (parts.size() == 1) {
		return parts[0];
	}
	std::string text = "CONCAT_WS('_'";
	for (const auto &part : parts) {
		text += ", " + part;
	}
	return text + ")";
}

// Yields the text 'true' or 'false': AnyMissing(2, 2) gives CAST((c2 IS NULL OR c3 IS NULL) AS
// VARCHAR). The count must be at least 1, as an empty condition is not valid SQL.
std::string Linearizer::AnyMissing(size_t first, size_t count) {
	std::string text = "(";
	for (size_t column = first; column < first + count; column++) {
		text += (column == first ? "c" : " OR c") + std::to_string(column) + " IS NULL";
	}
	return "CAST(" + text + ") AS VARCHAR)";
}

// Tells whether a term groups by a value, looking at its own aggregate if it has one and otherwise
// at the aggregates within its factors.
bool Linearizer::ValueKeyed(const Term &term) const {
	if (term.aggregate != nullptr) {
		return !ValueKeys(*term.aggregate).empty();
	}
	for (const auto &factor : term.factors) {
		std::vector<const Node *> found;
		// The parsed tree need not outlive this statement, so the collected pointers are only
		// tested for presence and not followed.
		CollectValueAggregates(*ast::ParseAst(factor), found);
		if (!found.empty()) {
			return true;
		}
	}
	return false;
}

// Since columns count from 1, values projected after the keys of these aliases start at this total
// plus one.
size_t Linearizer::KeyColumnsOf(const std::vector<std::string> &aliases, const std::string &where) const {
	size_t total = 0;
	for (const auto &alias : aliases) {
		total += KeyParts(alias, where);
	}
	return total;
}

// ColumnList(2, 3) gives "c2, c3, c4"; a count of 0 gives empty text, which callers must not place
// where SQL needs a column.
std::string Linearizer::ColumnList(size_t first, size_t count) {
	std::string text;
	for (size_t column = first; column < first + count; column++) {
		text += (column == first ? "c" : ", c") + std::to_string(column);
	}
	return text;
}

// Builds a new Linearizer for each call, so aliases, variables and integer keys do not carry over
// from one problem to the next.
LinearizedProblem Linearize(const ast::Node &problem, const catalog::SemanticCatalog &catalog, const DataAccess &data) {
	return Linearizer(problem, catalog, data).Run();
}

} // namespace vesk::solver

/*
 * Exposes the regular-path search to SQL as DuckDB scalar functions that differ in how they lay
 * out the paths found. For a chunk of rows, a callback first has SearchRows read the arguments,
 * run the search row by row and collect the paths in plain vectors. It then counts the items,
 * reserves the output list once and fills the flat child columns, with one offset and length per
 * row. Argument positions are shared between the parameter registration and SearchRows, and struct
 * field order between the registered types and the callbacks, so each pair must change together.
 */
#include "paths/path_functions.hpp"

#include "capi/caller.hpp"
#include "capi/list_io.hpp"
#include "capi/scalar_function.hpp"
#include "capi/trampoline.hpp"
#include "capi/vector.hpp"
#include "native_runs/native_run_functions.hpp"
#include "native_runs/native_runs.hpp"
#include "paths/rpq_search.hpp"

#include <algorithm>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// The arguments that must be given, named after the function that reads them. The start-node and edge lists
// may be NULL: no start nodes, no edges.
struct WalkArguments {
	capi::Argument pattern;
	capi::Argument labels;
	capi::Argument selector;
	capi::Argument count;
	capi::Argument restrictor;
	capi::Argument node_count;
	// Read only when the call has the eleventh column.
	capi::Argument ends;
};

// Stores the function's name with each argument, so the three SQL functions can share one reader.
// The initializers are positional and must follow the field order of WalkArguments.
constexpr WalkArguments ArgumentsOf(const char *function) {
	return {capi::Text(function, "pattern"),       capi::Name(function, "labels"),
	        capi::Name(function, "selector"),      capi::Name(function, "path count k"),
	        capi::Name(function, "restrictor"),    capi::Name(function, "node count"),
	        capi::Name(function, "ends only")};
}

constexpr const char *kWalkName = "vesk_rpq_walk";
constexpr const char *kEndsName = "vesk_rpq_ends";
constexpr const char *kPathsName = "vesk_rpq_paths";

// The paths each input row's search found. False when the run was interrupted: `output` then holds nothing.
// `ends_only[row]`: the row asked for each path's first and last node only.
bool SearchRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, const char *function,
                bool every_row_ends_only, std::vector<std::vector<paths::FoundPath>> &results,
                std::vector<bool> &ends_only) {
	const WalkArguments arguments = ArgumentsOf(function);
	auto &state = capi::FunctionExtraInfo<DatabaseStatePtr>(info);
	// One run covers the whole chunk, under the caller's connection id. FindPaths receives its
	// address along with Poll, so it must outlive the loop over the rows.
	NativeRuns::Run run(state->GetNativeRuns(), capi::CallerOf(info).connection_id);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	capi::StringInput regex(input, 0);
	capi::StringInput selector(input, 2);
	capi::StringInput restrictor(input, 4);
	// Each row starts with an empty result, so a row whose search finds nothing yields an empty
	// list.
	results.assign(rows, {});
	// An eleventh argument, true: only each path's first and last node are returned, for a query that reads
	// no node or label list.
	const bool has_ends_flag = duckdb_data_chunk_get_column_count(input) > 10;
	ends_only.assign(rows, every_row_ends_only);
	// Counts across all rows of the chunk, not per row, because they share one output list.
	idx_t total = 0;
	for (idx_t row = 0; row < rows; row++) {
		// These reads stand before the try, so whatever they throw leaves with its own message
		// instead of being prefixed below.
		const std::string pattern = regex.Required(row, arguments.pattern);
		const std::string selected = selector.Required(row, arguments.selector);
		const std::string restricted = restrictor.Required(row, arguments.restrictor);
		const auto label_names = capi::ReadStringList(duckdb_data_chunk_get_vector(input, 1), row, arguments.labels);
		const auto k = capi::ReadScalar<int64_t>(input, 3, row, arguments.count);
		const auto node_count = capi::ReadScalar<int64_t>(input, 5, row, arguments.node_count);
		if (has_ends_flag) {
			ends_only[row] = capi::ReadScalar<bool>(input, 10, row, arguments.ends);
		}
		try {
			auto sources = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 7), row);
			auto targets = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 8), row);
			auto labels = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 9), row);
			// The three lists are parallel: edge i is sources[i], targets[i], labels[i]. The loop
			// below indexes all of them by the length of the first, so unequal lengths would read
			// past an end.
			if (sources.size() != targets.size() || sources.size() != labels.size()) {
				throw paths::RpqError("the edge lists differ in length");
			}
			std::vector<paths::LabelledEdge> edges(sources.size());
			for (size_t i = 0; i < sources.size(); i++) {
				edges[i] = {sources[i], targets[i], labels[i]};
			}
			// The row's flag goes into the search as well, so a path may come back as its two ends
			// plus a hop count instead of its full node list.
			results[row] = paths::FindPaths(pattern, label_names, node_count, edges,
			                                capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 6), row),
			                                selected, k, restricted, NativeRuns::Run::Poll, &run, ends_only[row]);
			for (const auto &path : results[row]) {
				// Counts items as Walk emits them: a path of 5 nodes adds 5, or 2 when only ends
				// are asked for, and a path of a single node adds 1 either way.
				total += ends_only[row] ? std::min<size_t>(path.nodes.size(), 2) : path.nodes.size();
			}
			// Checked after each row, before the next search starts and before any output is
			// reserved. Being inside the try, an RpqError raised here also gets the function's
			// name.
			paths::CheckResultItems(total);
		} catch (const paths::WalkInterrupted &) {
			// The whole chunk is given up, including rows already searched. `results` may still
			// hold their paths, so callers must return on false without writing to `output`.
			GiveBackNothing(output, rows);
			return false;
		} catch (const paths::RpqError &error) {
			// The function name and the closing period are added here, so messages of RpqError are
			// written without either, as in "the edge lists differ in length".
			throw std::invalid_argument(std::string(function) + ": " + error.what() + ".");
		} catch (const std::bad_alloc &) {
			// Turns an allocation failure inside the search into an error of this one call that
			// tells the user what to narrow.
			throw std::invalid_argument(std::string(function) +
			                            ": the path search needs more memory than this process could get; "
			                            "narrow the start nodes, the pattern or k.");
		}
	}
	return true;
}

// vesk_rpq_walk: one item per node of each path (its first and last only when the row asks for ends only).
void Walk(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	std::vector<std::vector<paths::FoundPath>> results;
	std::vector<bool> ends_only;
	if (!SearchRows(info, input, output, kWalkName, false, results, ends_only)) {
		return;
	}
	// This count must match what the loop below writes, item for item: the columns are raw
	// pointers with no bounds check.
	idx_t total = 0;
	for (idx_t row = 0; row < results.size(); row++) {
		for (const auto &path : results[row]) {
			total += ends_only[row] ? std::min<size_t>(path.nodes.size(), 2) : path.nodes.size();
		}
	}
	// Reserve before fetching any child pointer, since growing a DuckDB list may move its child
	// data.
	duckdb_vector items = capi::ReserveList(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	// In the order of the registered struct: path, pos, node, label, grp, rnk.
	int64_t *columns[6];
	for (idx_t c = 0; c < 6; c++) {
		columns[c] = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, c)));
	}
	idx_t at = 0;
	for (idx_t row = 0; row < results.size(); row++) {
		entries[row].offset = at;
		int64_t path_number = 0;
		for (const auto &path : results[row]) {
			path_number++;
			// A path given by its ends alone: its last node stands at its hop count, and no hop's label is known.
			const bool whole = path.hops < 0;
			for (size_t pos = 0; pos < path.nodes.size(); pos++) {
				// A path may arrive whole even though the row asked for ends. Its middle nodes are
				// dropped here: of 4 nodes, those at positions 0 and 3 remain.
				if (ends_only[row] && pos != 0 && pos + 1 != path.nodes.size()) {
					continue;
				}
				const bool last = pos + 1 == path.nodes.size();
				columns[0][at] = path_number;
				// A whole path 7, 4, 9 gets positions 0, 1, 2. The same path given by its ends has
				// nodes 7, 9 and hops 2, so 9 is still placed at 2, not at 1.
				columns[1][at] = whole || !last ? static_cast<int64_t>(pos) : path.hops;
				columns[2][at] = path.nodes[pos];
				// The label belongs to the hop that leads into this node, so node 2 reads
				// labels[1]. The first node has no such hop and gets -1.
				columns[3][at] = pos == 0 || !whole ? -1 : path.labels[pos - 1];
				columns[4][at] = path.group;
				columns[5][at] = path.rank;
				at++;
			}
		}
		entries[row].length = at - entries[row].offset;
	}
}

// vesk_rpq_ends: one item per path, its first and last node and hop count.
void Ends(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	std::vector<std::vector<paths::FoundPath>> results;
	std::vector<bool> ends_only;
	// Passing true sets ends-only for every row; this function is registered without the eleventh
	// argument, so nothing overrides it.
	if (!SearchRows(info, input, output, kEndsName, true, results, ends_only)) {
		return;
	}
	idx_t total = 0;
	for (const auto &found : results) {
		total += found.size();
	}
	duckdb_vector items = capi::ReserveList(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	int64_t *columns[6];
	for (idx_t c = 0; c < 6; c++) {
		columns[c] = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, c)));
	}
	idx_t at = 0;
	for (idx_t row = 0; row < results.size(); row++) {
		entries[row].offset = at;
		int64_t path_number = 0;
		for (const auto &path : results[row]) {
			// Numbering starts at 1 and restarts with each input row.
			columns[0][at] = ++path_number;
			// The node count cannot stand in for this: a path given by its ends may list two nodes
			// for many hops.
			columns[1][at] = paths::HopCount(path);
			// Needs at least one node in the path; with exactly one, source and destination are
			// the same.
			columns[2][at] = path.nodes.front();
			columns[3][at] = path.nodes.back();
			columns[4][at] = path.group;
			columns[5][at] = path.rank;
			at++;
		}
		entries[row].length = at - entries[row].offset;
	}
}

// vesk_rpq_paths: one item per path, its hop count and its nodes and labels as lists.
void Paths(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	std::vector<std::vector<paths::FoundPath>> results;
	std::vector<bool> ends_only;
	if (!SearchRows(info, input, output, kPathsName, false, results, ends_only)) {
		return;
	}
	// Three totals, because the node and label lists each have a child vector of their own to
	// reserve besides the outer list.
	idx_t total = 0;
	idx_t node_total = 0;
	idx_t label_total = 0;
	for (const auto &found : results) {
		for (const auto &path : found) {
			total++;
			node_total += path.nodes.size();
			label_total += path.labels.size();
		}
	}
	duckdb_vector items = capi::ReserveList(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	// Fits the plain BIGINT fields only; fields 2 and 3 are lists and are filled through their
	// entries below.
	auto column = [&](idx_t c) {
		return static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, c)));
	};
	int64_t *path_column = column(0);
	int64_t *length_column = column(1);
	int64_t *group_column = column(4);
	int64_t *rank_column = column(5);
	duckdb_vector node_lists = duckdb_struct_vector_get_child(items, 2);
	duckdb_vector label_lists = duckdb_struct_vector_get_child(items, 3);
	auto *node_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(node_lists));
	auto *label_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(label_lists));
	// The nodes of all paths in the chunk share one flat array, and so do the labels, so each is
	// reserved once at its full size.
	auto *nodes = static_cast<int64_t *>(duckdb_vector_get_data(capi::ReserveList(node_lists, node_total)));
	auto *labels = static_cast<int64_t *>(duckdb_vector_get_data(capi::ReserveList(label_lists, label_total)));
	idx_t at = 0;
	idx_t node_at = 0;
	idx_t label_at = 0;
	for (idx_t row = 0; row < results.size(); row++) {
		entries[row].offset = at;
		int64_t path_number = 0;
		for (const auto &path : results[row]) {
			path_column[at] = ++path_number;
			length_column[at] = paths::HopCount(path);
			group_column[at] = path.group;
			rank_column[at] = path.rank;
			// Paths with nodes 3, 5, 8 and 3, 6 get node entries {0, 3} and {3, 2}. With one label
			// per hop, their label entries are {0, 2} and {2, 1}.
			node_entries[at] = {node_at, path.nodes.size()};
			std::copy(path.nodes.begin(), path.nodes.end(), nodes + node_at);
			node_at += path.nodes.size();
			label_entries[at] = {label_at, path.labels.size()};
			std::copy(path.labels.begin(), path.labels.end(), labels + label_at);
			label_at += path.labels.size();
			at++;
		}
		entries[row].length = at - entries[row].offset;
	}
}

// The ten arguments every path function takes: regex, label names, selector, k, restrictor, node count, start
// nodes, edge sources, targets and labels.
void AddWalkParameters(duckdb_scalar_function function) {
	// The position in this list is the column index SearchRows reads, and the flag marks a list:
	// columns 1 and 6 to 9. Reordering one side without the other would misread the arguments.
	for (auto [type, list] : {std::pair {DUCKDB_TYPE_VARCHAR, false},
	                          {DUCKDB_TYPE_VARCHAR, true},
	                          {DUCKDB_TYPE_VARCHAR, false},
	                          {DUCKDB_TYPE_BIGINT, false},
	                          {DUCKDB_TYPE_VARCHAR, false},
	                          {DUCKDB_TYPE_BIGINT, false},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_BIGINT, true},
	                          {DUCKDB_TYPE_BIGINT, true}}) {
		capi::AddParameter(function, type, list);
	}
}

// LIST<STRUCT(fields)>, every field BIGINT but those named in `lists`, which are BIGINT[].
duckdb_logical_type ItemsType(const std::vector<const char *> &fields, const std::set<std::string> &lists = {}) {
	std::vector<duckdb_logical_type> members;
	for (const char *field : fields) {
		duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
		if (lists.count(field) == 0) {
			members.push_back(number);
			continue;
		}
		// The list type keeps its own copy of the element type, so the element handle is destroyed
		// at once. In the plain case the handle itself becomes the member and is freed after the
		// struct is built.
		members.push_back(duckdb_create_list_type(number));
		duckdb_destroy_logical_type(&number);
	}
	duckdb_logical_type item =
	    duckdb_create_struct_type(members.data(), const_cast<const char **>(fields.data()), members.size());
	duckdb_logical_type list = duckdb_create_list_type(item);
	duckdb_destroy_logical_type(&item);
	for (auto &member : members) {
		duckdb_destroy_logical_type(&member);
	}
	// The caller owns the returned type; here it is handed to PathFunction, which destroys it.
	return list;
}

// A path function returning `returns` (which it destroys), computed by `compute`.
duckdb_scalar_function PathFunction(const char *name, duckdb_logical_type returns, bool with_ends_flag,
                                    void (*compute)(duckdb_function_info, duckdb_data_chunk, duckdb_vector),
                                    const DatabaseStatePtr &state) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, name);
	AddWalkParameters(function);
	if (with_ends_flag) {
		// Added after the ten shared parameters, so it lands in column 10, where SearchRows looks
		// for it.
		capi::AddParameter(function, DUCKDB_TYPE_BOOLEAN, false);
	}
	duckdb_scalar_function_set_return_type(function, returns);
	duckdb_destroy_logical_type(&returns);
	duckdb_scalar_function_set_function(function, compute);
	// The caller's connection id, by which an interrupt of its statement reaches the running search.
	duckdb_scalar_function_set_bind(function, capi::ScalarBind<capi::BindCaller>);
	// NULL arguments reach the function: NULL lists mean no start nodes or no edges, other NULLs are refused.
	duckdb_scalar_function_set_special_handling(function);
	// Each function owns a heap copy of the state pointer, which DuckDB frees through the given
	// deleter. SearchRows reads it back as the same type, so the two must agree.
	duckdb_scalar_function_set_extra_info(function, new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>);
	// DuckDB does not fold volatile functions into constants, so even a call with all-literal
	// arguments is evaluated when the query runs.
	duckdb_scalar_function_set_volatile(function);
	return function;
}

} // namespace

// Registers the functions one after another and throws at the first failure, so those after it are
// not attempted. Each handle is destroyed before its result is tested, so the throw leaks nothing.
void RegisterRpqFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	// vesk_rpq_walk with its ten arguments, or with an eleventh that asks for the ends of each path only.
	duckdb_scalar_function_set set = duckdb_create_scalar_function_set(kWalkName);
	bool added = true;
	for (bool with_ends_flag : {false, true}) {
		duckdb_scalar_function function =
		    PathFunction(kWalkName, ItemsType({"path", "pos", "node", "label", "grp", "rnk"}), with_ends_flag,
		                 capi::ScalarFunction<Walk>, state);
		// The call stands left of &&, so the second overload is still added after a failed first,
		// while `added` stays false.
		added = duckdb_add_scalar_function_to_set(set, function) != DuckDBError && added;
		duckdb_destroy_scalar_function(&function);
	}
	// A set missing one of its overloads is not registered at all; it counts as a failure.
	duckdb_state registered = added ? duckdb_register_scalar_function_set(connection, set) : DuckDBError;
	duckdb_destroy_scalar_function_set(&set);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_rpq_walk.");
	}
	// These fields follow the column order Ends writes: number, hop count, first node, last node,
	// group, rank.
	duckdb_scalar_function ends = PathFunction(kEndsName, ItemsType({"path", "len", "src", "dst", "grp", "rnk"}),
	                                           false, capi::ScalarFunction<Ends>, state);
	registered = duckdb_register_scalar_function(connection, ends);
	duckdb_destroy_scalar_function(&ends);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_rpq_ends.");
	}
	// The second argument marks "nodes" and "labels" as BIGINT[]; they must stay fields 2 and 3,
	// where Paths expects list vectors.
	duckdb_scalar_function walks =
	    PathFunction(kPathsName, ItemsType({"path", "len", "nodes", "labels", "grp", "rnk"}, {"nodes", "labels"}),
	                 false, capi::ScalarFunction<Paths>, state);
	registered = duckdb_register_scalar_function(connection, walks);
	duckdb_destroy_scalar_function(&walks);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_rpq_paths.");
	}
}

} // namespace vesk

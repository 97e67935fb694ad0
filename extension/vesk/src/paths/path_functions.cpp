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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// The arguments that must be given. The start-node and edge lists may be NULL: no start nodes, no edges.
constexpr capi::Argument kPatternArgument = capi::Text("vesk_rpq_walk", "pattern");
constexpr capi::Argument kLabelsArgument = capi::Name("vesk_rpq_walk", "labels");
constexpr capi::Argument kSelectorArgument = capi::Name("vesk_rpq_walk", "selector");
constexpr capi::Argument kCountArgument = capi::Name("vesk_rpq_walk", "path count k");
constexpr capi::Argument kRestrictorArgument = capi::Name("vesk_rpq_walk", "restrictor");
constexpr capi::Argument kNodeCountArgument = capi::Name("vesk_rpq_walk", "node count");
constexpr capi::Argument kEndsArgument = capi::Name("vesk_rpq_walk", "ends only");

void Walk(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = capi::FunctionExtraInfo<DatabaseStatePtr>(info);
	NativeRuns::Run run(state->GetNativeRuns(), capi::CallerOf(info).connection_id);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	capi::StringInput regex(input, 0);
	capi::StringInput selector(input, 2);
	capi::StringInput restrictor(input, 4);
	std::vector<std::vector<paths::FoundPath>> results(rows);
	// An eleventh argument, true: only each path's first and last node are returned, for a query that reads
	// no node or label list.
	const bool has_ends_flag = duckdb_data_chunk_get_column_count(input) > 10;
	std::vector<bool> ends_only(rows, false);
	idx_t total = 0;
	for (idx_t row = 0; row < rows; row++) {
		const std::string pattern = regex.Required(row, kPatternArgument);
		const std::string selected = selector.Required(row, kSelectorArgument);
		const std::string restricted = restrictor.Required(row, kRestrictorArgument);
		const auto label_names = capi::ReadStringList(duckdb_data_chunk_get_vector(input, 1), row, kLabelsArgument);
		const auto k = capi::ReadScalar<int64_t>(input, 3, row, kCountArgument);
		const auto node_count = capi::ReadScalar<int64_t>(input, 5, row, kNodeCountArgument);
		ends_only[row] = has_ends_flag && capi::ReadScalar<bool>(input, 10, row, kEndsArgument);
		try {
			auto sources = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 7), row);
			auto targets = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 8), row);
			auto labels = capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 9), row);
			if (sources.size() != targets.size() || sources.size() != labels.size()) {
				throw paths::RpqError("the edge lists differ in length");
			}
			std::vector<paths::LabelledEdge> edges(sources.size());
			for (size_t i = 0; i < sources.size(); i++) {
				edges[i] = {sources[i], targets[i], labels[i]};
			}
			results[row] = paths::FindPaths(pattern, label_names, node_count, edges,
			                                capi::ReadList<int64_t>(duckdb_data_chunk_get_vector(input, 6), row),
			                                selected, k, restricted, NativeRuns::Run::Poll, &run, ends_only[row]);
			for (const auto &path : results[row]) {
				total += ends_only[row] ? std::min<size_t>(path.nodes.size(), 2) : path.nodes.size();
			}
			paths::CheckResultItems(total);
		} catch (const paths::WalkInterrupted &) {
			GiveBackNothing(output, rows);
			return;
		} catch (const paths::RpqError &error) {
			throw std::invalid_argument(std::string("vesk_rpq_walk: ") + error.what() + ".");
		} catch (const std::bad_alloc &) {
			throw std::invalid_argument("vesk_rpq_walk: the path search needs more memory than this process could get; "
			                            "narrow the start nodes, the pattern or k.");
		}
	}
	duckdb_vector items = capi::ReserveList(output, total);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	int64_t *columns[6];
	for (idx_t c = 0; c < 6; c++) {
		columns[c] = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(items, c)));
	}
	idx_t at = 0;
	for (idx_t row = 0; row < rows; row++) {
		entries[row].offset = at;
		int64_t path_number = 0;
		for (const auto &path : results[row]) {
			path_number++;
			// A path given by its ends alone: its last node stands at its hop count, and no hop's label is known.
			const bool whole = path.hops < 0;
			for (size_t pos = 0; pos < path.nodes.size(); pos++) {
				if (ends_only[row] && pos != 0 && pos + 1 != path.nodes.size()) {
					continue;
				}
				const bool last = pos + 1 == path.nodes.size();
				columns[0][at] = path_number;
				columns[1][at] = whole || !last ? static_cast<int64_t>(pos) : path.hops;
				columns[2][at] = path.nodes[pos];
				columns[3][at] = pos == 0 || !whole ? -1 : path.labels[pos - 1];
				columns[4][at] = path.group;
				columns[5][at] = path.rank;
				at++;
			}
		}
		entries[row].length = at - entries[row].offset;
	}
}

} // namespace

namespace {

// vesk_rpq_walk with its ten arguments, or with an eleventh that asks for the ends of each path only.
duckdb_scalar_function WalkFunction(bool with_ends_flag, const DatabaseStatePtr &state) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, "vesk_rpq_walk");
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
	if (with_ends_flag) {
		capi::AddParameter(function, DUCKDB_TYPE_BOOLEAN, false);
	}
	duckdb_logical_type returns = capi::StructListType({"path", "pos", "node", "label", "grp", "rnk"},
	                                                   {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT,
	                                                    DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT});
	duckdb_scalar_function_set_return_type(function, returns);
	duckdb_destroy_logical_type(&returns);
	duckdb_scalar_function_set_function(function, capi::ScalarFunction<Walk>);
	// The caller's connection id, by which an interrupt of its statement reaches the running search.
	duckdb_scalar_function_set_bind(function, capi::ScalarBind<capi::BindCaller>);
	// NULL arguments reach the function: NULL lists mean no start nodes or no edges, other NULLs are refused.
	duckdb_scalar_function_set_special_handling(function);
	duckdb_scalar_function_set_extra_info(function, new DatabaseStatePtr(state), capi::DeleteObject<DatabaseStatePtr>);
	duckdb_scalar_function_set_volatile(function);
	return function;
}

} // namespace

void RegisterRpqFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	duckdb_scalar_function_set set = duckdb_create_scalar_function_set("vesk_rpq_walk");
	bool added = true;
	for (bool with_ends_flag : {false, true}) {
		duckdb_scalar_function function = WalkFunction(with_ends_flag, state);
		added = duckdb_add_scalar_function_to_set(set, function) != DuckDBError && added;
		duckdb_destroy_scalar_function(&function);
	}
	duckdb_state registered = added ? duckdb_register_scalar_function_set(connection, set) : DuckDBError;
	duckdb_destroy_scalar_function_set(&set);
	if (registered == DuckDBError) {
		throw std::runtime_error("The vesk engine could not register vesk_rpq_walk.");
	}
}

} // namespace vesk

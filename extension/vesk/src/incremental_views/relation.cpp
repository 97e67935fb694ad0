// Relations (the stored rows of a view or base table, with their indexes and change records), rows' hash,
// and the names of semirings.
#include "incremental_views/view_store.hpp"

#include "incremental_views/column_values.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk::incremental_views {

// The column count seeds the hash and each value is mixed with the hash so far, so order counts:
// ('a', 'b') and ('b', 'a') normally land apart.
std::size_t RowHash::operator()(const Row &row) const {
	std::size_t hash = row.size();
	for (auto &value : row) {
		hash ^= std::hash<std::string>()(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
	}
	return hash;
}

Semiring ParseSemiring(const std::string &name) {
	std::string key = Lower(Trim(name));
	if (key == "boolean") {
		return Semiring::Boolean;
	}
	if (key == "natural") {
		return Semiring::Natural;
	}
	if (key == "tropical") {
		return Semiring::Tropical;
	}
	if (key == "real") {
		return Semiring::Real;
	}
	throw ViewError("Unknown incremental view semiring '" + name +
	                "'; use 'boolean', 'natural', 'tropical' or 'real'.");
}

const double *Relation::find(const Row &row) const {
	auto found = rows_.find(row);
	return found == rows_.end() ? nullptr : &found->second;
}

void Relation::Put(const Row &row, double payload) {
	// Must come before the write, because Remember reads the payload that is still stored.
	Remember(row);
	auto inserted = rows_.insert_or_assign(row, payload);
	// Buckets hold rows without payloads, so an existing row that only changes its payload leaves
	// every index right.
	if (inserted.second) {
		AddToIndexes(row);
	}
}

void Relation::Put(Row &&row, double payload) {
	Remember(row);
	auto inserted = rows_.insert_or_assign(std::move(row), payload);
	if (inserted.second) {
		// The argument has been moved from by now, so the row is read back from the map's own key.
		AddToIndexes(inserted.first->first);
	}
}

void Relation::AddToIndexes(const Row &row) {
	try {
		for (auto &index : indexes_) {
			Row key;
			// With an index on columns {2, 0}, the row (a, b, c) is filed under the key (c, a).
			for (auto column : index.first) {
				key.push_back(row[column]);
			}
			index.second[key].push_back(row);
		}
	} catch (...) {
		// An index missing the row would answer wrongly: drop them all, they are rebuilt on first use.
		indexes_.clear();
		throw;
	}
}

// Puts a row back to an earlier state: the given payload, or absent when there is none. The
// indexes go first, so a failure part way cannot leave one that disagrees with the rows; Lookup
// rebuilds them.
void Relation::Restore(const Row &row, std::optional<double> payload) {
	indexes_.clear();
	if (payload) {
		Remember(row);
		rows_.insert_or_assign(row, *payload);
	} else if (rows_.count(row) > 0) {
		Remember(row);
		rows_.erase(row);
	}
}

void Relation::erase(const Row &row) {
	if (tracking_ && rows_.count(row) > 0) {
		Remember(row);
	}
	if (rows_.erase(row) == 0) {
		return;
	}
	for (auto &index : indexes_) {
		Row key;
		for (auto column : index.first) {
			key.push_back(row[column]);
		}
		auto bucket = index.second.find(key);
		if (bucket == index.second.end()) {
			continue;
		}
		auto &rows = bucket->second;
		// Each row stands once in its bucket, since Put files it only on first insertion.
		rows.erase(std::find(rows.begin(), rows.end(), row));
		if (rows.empty()) {
			index.second.erase(bucket);
		}
	}
}

void Relation::clear() {
	if (tracking_) {
		for (auto &entry : rows_) {
			// emplace keeps an earlier record, so a row changed before the clear is still compared
			// with its oldest state.
			before_.emplace(entry.first, entry.second);
		}
	}
	rows_.clear();
	indexes_.clear();
}

// Records the state a row had before its first change since tracking began or changes were last
// taken; later changes do not overwrite it. An empty optional means the row was absent.
void Relation::Remember(const Row &row) {
	if (!tracking_ || before_.count(row) > 0) {
		return;
	}
	auto found = rows_.find(row);
	before_.emplace(row, found == rows_.end() ? std::nullopt : std::optional<double>(found->second));
}

void Relation::TrackChanges() {
	tracking_ = true;
	before_.clear();
}

// Reports net effects only: a payload that went from 2 to 5 gives one change (1, 5), and a row
// both added and erased in between gives none. A removal carries the old payload.
std::vector<Change> Relation::TakeChanges() {
	std::vector<Change> changes;
	for (auto &entry : before_) {
		const double *now = find(entry.first);
		if (now != nullptr && (!entry.second || !(*entry.second == *now))) {
			changes.push_back({entry.first, 1, *now});
		} else if (now == nullptr && entry.second) {
			changes.push_back({entry.first, -1, *entry.second});
		}
	}
	before_.clear();
	return changes;
}

// The order of `columns` is part of the index's identity, and `key` must follow the same order.
// The result points into the index, so a write to the relation may invalidate it.
const std::vector<Row> *Relation::Lookup(const std::vector<std::size_t> &columns, const Row &key) {
	auto index = indexes_.find(columns);
	if (index == indexes_.end()) {
		// Built aside and kept only when whole, so a failure part way leaves no partial index behind.
		Index built;
		for (auto &entry : rows_) {
			Row entry_key;
			for (auto column : columns) {
				entry_key.push_back(entry.first[column]);
			}
			built[entry_key].push_back(entry.first);
		}
		index = indexes_.emplace(columns, std::move(built)).first;
	}
	auto found = index->second.find(key);
	return found == index->second.end() ? nullptr : &found->second;
}

bool CompiledRule::Recursive() const {
	return std::any_of(atoms.begin(), atoms.end(), [](const Atom &atom) { return atom.self; });
}

} // namespace vesk::incremental_views

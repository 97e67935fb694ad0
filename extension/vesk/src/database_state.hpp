// The engine state of one database instance: its semantic catalog, its compiled-SQL cache, its edge
// store, the connections of the engine's own that engine work opens on demand, and its running native loops.
// The entry point creates it when the extension loads into a database and hands a shared pointer
// to every function it registers; connections to the same database therefore share it.
#pragma once

#include "catalog/catalog.hpp"
#include "compile_service/query_compilation.hpp"
#include "edges/edge_store.hpp"
#include "engine_connection/engine_connection.hpp"
#include "engine_connection/weak_database.hpp"
#include "native_runs/native_runs.hpp"

#include <memory>
#include <string>

namespace vesk {

using EngineConnection = BasicEngineConnection<WeakDatabase>;

class DatabaseState {
public:
	// Keeps no hold on `database`: the state lives as long as the database does, not longer.
	explicit DatabaseState(duckdb_database database) : engine_connection_(WeakDatabase(database)) {
	}

	catalog::SemanticCatalog &Catalog() {
		return catalog_;
	}

	compile_service::QueryCompilation &Compilation() {
		return compilation_;
	}

	edges::EdgeStore &Edges() {
		return edges_;
	}

	EngineConnection &GetEngineConnection() {
		return engine_connection_;
	}

	NativeRuns &GetNativeRuns() {
		return native_runs_;
	}

	// Runs `work(connection)` on a connection of the engine's own (EngineConnection::Run) for the
	// statement of `caller_id`; an interrupt of that statement's engine loops (vesk_interrupt_native_runs)
	// interrupts the work's statement too, which DuckDB's own interrupt of the caller cannot reach.
	template <class Work>
	auto RunForCaller(uint64_t caller_id, const std::string &purpose, Work &&work) {
		return engine_connection_.Run(caller_id, purpose, [&](capi::Connection &connection) {
			NativeRuns::Run run(native_runs_, caller_id, [&connection] { connection.Interrupt(); });
			return work(connection);
		});
	}

private:
	catalog::SemanticCatalog catalog_;
	compile_service::QueryCompilation compilation_;
	edges::EdgeStore edges_;
	EngineConnection engine_connection_;
	NativeRuns native_runs_;
};

using DatabaseStatePtr = std::shared_ptr<DatabaseState>;

} // namespace vesk

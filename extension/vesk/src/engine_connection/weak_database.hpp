// A reference to the database the engine loaded into that does not keep that database open, and
// opens connections to it on demand.
//
// The C API offers strong handles only: a duckdb_database, and every connection made from one, keep
// the database open for as long as they live. An engine that kept one would keep its database (and
// the file's lock) after the user's last connection closed. This reference keeps a weak pointer to
// DuckDB's database instance instead, taken once at load from the instance's own weak reference to
// itself, and builds a short-lived handle from it for each connection it opens. Both steps read how
// DuckDB lays out its handle and instance (weak_database.cpp says what each step assumes). The engine
// is built for one exact DuckDB version (it uses the unstable C API, which DuckDB refuses to load
// into any other version), and those layouts are fixed with it.
#pragma once

#include "capi/api.hpp"
#include "capi/connection.hpp"

#include <memory>

namespace vesk {

class WeakDatabase {
public:
	// Throws std::runtime_error when `database` is not a live database handle.
	explicit WeakDatabase(duckdb_database database);

	// A new connection of its own to the database, or nullptr once the database has closed. The
	// connection keeps the database open while it lives: close it when the call that needed it ends.
	std::unique_ptr<capi::Connection> Connect() const;

private:
	std::weak_ptr<void> instance_;
};

} // namespace vesk

// The engine's own connection to its database, for work that must run SQL while a function executes
// (it never re-enters the caller's client context, so it sees committed data only).
//
// The C API offers no weak handle to a database: an open connection keeps the database instance
// alive, and the instance keeps the engine state that holds the connection. To let the database
// close, a watcher thread gives the connection up as soon as it is the last connection left; the
// instance can then shut down (on the watcher thread). Work asked for after that fails cleanly.
#pragma once

#include "capi/connection.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vesk {

class EngineConnection {
public:
	// Opens the connection on `database` and starts the watcher. Throws std::runtime_error.
	explicit EngineConnection(duckdb_database database);
	~EngineConnection();
	EngineConnection(const EngineConnection &) = delete;
	EngineConnection &operator=(const EngineConnection &) = delete;

	// Runs `work` with exclusive use of the connection.
	template <class Work>
	auto run(Work &&work) {
		std::lock_guard<std::mutex> lock(shared_->mutex);
		if (!shared_->connection) {
			throw std::runtime_error("The vesk engine's connection to the database is closed.");
		}
		return work(*shared_->connection);
	}

private:
	struct Shared {
		std::mutex mutex;
		std::condition_variable wake;
		std::unique_ptr<capi::Connection> connection;
		bool stopping = false;
	};

	static void watch(std::shared_ptr<Shared> shared);

	std::shared_ptr<Shared> shared_;
	std::thread watcher_;
};

} // namespace vesk

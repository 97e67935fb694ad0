// Connections of the engine's own to its database, for engine functions that must run SQL while a
// caller's statement executes: foreign-key checks, incremental views' table look-ups, solving,
// inference. Such a connection is not the caller's client context: it sees committed data only, and
// its writes conflict with the caller's open transaction.
//
// Life. The engine keeps no connection between calls: each piece of work gets a connection opened
// for it and closed when it ends, from a reference to the database that does not keep the database
// open (weak_database.hpp). So closing the user's last connection closes the database, and an idle
// database costs nothing. Calls may run at the same time; each has its own connection.
//
// Work must not start more engine work from SQL it runs on its connection (an engine function
// called from that SQL could nest without end); such a call is refused with EngineConnectionError.
//
// `Database` is WeakDatabase in the engine and a fake in the unit test: `Connect()` returns a
// pointer to a new connection offering `id()`, or nullptr once the database has closed.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace vesk {

class EngineConnectionError : public Error {
public:
	using Error::Error;
};

template <class Database>
class BasicEngineConnection {
public:
	explicit BasicEngineConnection(Database database) : database_(std::move(database)) {
	}

	// Runs `work(connection)` on a connection opened for it, closes the connection, and returns what
	// `work` returns. `purpose` names the work in the errors. Throws EngineConnectionError when the
	// database has closed or when called from SQL that engine work runs.
	template <class Work>
	auto Run(uint64_t caller_id, const std::string &purpose, Work &&work) {
		RefuseOwnConnection(caller_id, purpose);
		auto connection = database_.Connect();
		if (connection == nullptr) {
			throw EngineConnectionError("Cannot run " + purpose + ": its database has closed.");
		}
		OpenConnection open(*this, connection->Id());
		return work(*connection);
	}

private:
	// Marks a connection's id as the engine's own while the work on it runs.
	class OpenConnection {
	public:
		OpenConnection(BasicEngineConnection &owner, uint64_t id) : owner_(owner), id_(id) {
			std::lock_guard<std::mutex> lock(owner_.mutex_);
			owner_.open_ids_.insert(id_);
		}
		~OpenConnection() {
			std::lock_guard<std::mutex> lock(owner_.mutex_);
			owner_.open_ids_.erase(id_);
		}
		OpenConnection(const OpenConnection &) = delete;
		OpenConnection &operator=(const OpenConnection &) = delete;

	private:
		BasicEngineConnection &owner_;
		const uint64_t id_;
	};

	void RefuseOwnConnection(uint64_t caller_id, const std::string &purpose) const {
		std::lock_guard<std::mutex> lock(mutex_);
		if (open_ids_.count(caller_id) != 0) {
			throw EngineConnectionError("Cannot run " + purpose +
			                            " from a statement of the vesk engine's own connection: engine work "
			                            "must not start more engine work.");
		}
	}

	const Database database_;
	mutable std::mutex mutex_;
	std::unordered_set<uint64_t> open_ids_;
};

} // namespace vesk

// The engine's own connection to its database, for engine functions that must run SQL while a
// caller's statement executes: foreign-key checks now, later rule evaluation, walks, solving and
// inference. It is not the caller's client context: it sees committed data only, and its writes
// conflict with the caller's open transaction.
//
// Life. It opens when the extension loads (the C API gives no database handle after that), and an
// open connection keeps its database alive. So the library says when to let it go: each library
// connection holds it on open and releases it before closing (the SQL face is in
// engine_connection_functions.hpp). The release that leaves no holder closes it, and so does a
// release when nothing holds it (a caller that loaded the engine by hand). Nothing polls, so an idle
// database costs nothing. A closed connection cannot be reopened: work asked of it afterwards raises
// EngineConnectionError.
//
// Thread-safe: one caller at a time runs work on the connection; the others wait. Work must never
// call an engine function that needs this connection (the inner call would wait on the outer one);
// a call made from a statement of this very connection is refused instead of deadlocking.
//
// `Connection` is capi::Connection in the engine and a fake in the unit test; it offers `id()`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk {

class EngineConnectionError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

template <class Connection>
class BasicEngineConnection {
public:
	explicit BasicEngineConnection(std::unique_ptr<Connection> connection)
	    : own_id_(connection->id()), connection_(std::move(connection)) {
	}

	// Registers one more holder; returns the number of holders.
	int64_t hold(uint64_t caller_id) {
		refuse_own_connection(caller_id, "vesk_hold_engine_connection");
		std::lock_guard<std::mutex> lock(mutex_);
		return ++holders_;
	}

	// Drops one holder and closes the connection when none is left; returns the holders left.
	int64_t release(uint64_t caller_id) {
		refuse_own_connection(caller_id, "vesk_release_engine_connection");
		std::unique_ptr<Connection> closing;
		int64_t left;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			if (holders_ > 0) {
				holders_--;
			}
			if (holders_ == 0) {
				closing = std::move(connection_);
			}
			left = holders_;
		}
		// Closed outside the lock: nothing else can reach it any more.
		closing.reset();
		return left;
	}

	bool is_open() const {
		std::lock_guard<std::mutex> lock(mutex_);
		return connection_ != nullptr;
	}

	// Runs `work(connection)` with the connection to itself and returns what it returns. `purpose`
	// names the work in the errors. Throws EngineConnectionError after release or when called from
	// a statement of the connection itself.
	template <class Work>
	auto run(uint64_t caller_id, const std::string &purpose, Work &&work) {
		refuse_own_connection(caller_id, purpose);
		std::lock_guard<std::mutex> lock(mutex_);
		if (!connection_) {
			throw EngineConnectionError(
			    "Cannot run " + purpose +
			    ": the vesk engine has released its own connection to this database (every library connection "
			    "that held it has closed). Open the database again to use it.");
		}
		return work(*connection_);
	}

private:
	void refuse_own_connection(uint64_t caller_id, const std::string &purpose) const {
		if (caller_id == own_id_) {
			throw EngineConnectionError("Cannot run " + purpose +
			                            " from a statement of the vesk engine's own connection: it would wait "
			                            "for itself.");
		}
	}

	const uint64_t own_id_;
	mutable std::mutex mutex_;
	std::unique_ptr<Connection> connection_;
	int64_t holders_ = 0;
};

} // namespace vesk

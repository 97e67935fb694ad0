#include "engine_connection.hpp"

#include <chrono>

namespace vesk {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(50);

bool is_last_connection(capi::Connection &connection) {
	try {
		auto rows = connection.query_text_rows("SELECT CAST(count AS VARCHAR) FROM duckdb_connection_count()", {});
		return !rows.empty() && rows[0][0] && *rows[0][0] == "1";
	} catch (const std::exception &) {
		return false;
	}
}

} // namespace

EngineConnection::EngineConnection(duckdb_database database) : shared_(std::make_shared<Shared>()) {
	shared_->connection = std::make_unique<capi::Connection>(database);
	watcher_ = std::thread(watch, shared_);
}

EngineConnection::~EngineConnection() {
	{
		std::lock_guard<std::mutex> lock(shared_->mutex);
		shared_->stopping = true;
	}
	shared_->wake.notify_all();
	if (watcher_.get_id() == std::this_thread::get_id()) {
		// The watcher released the last connection and the database is shutting down on it.
		watcher_.detach();
	} else if (watcher_.joinable()) {
		watcher_.join();
	}
}

void EngineConnection::watch(std::shared_ptr<Shared> shared) {
	while (true) {
		std::unique_ptr<capi::Connection> released;
		{
			std::unique_lock<std::mutex> lock(shared->mutex);
			shared->wake.wait_for(lock, kWatchInterval, [&] { return shared->stopping; });
			if (shared->stopping || !shared->connection) {
				return;
			}
			if (is_last_connection(*shared->connection)) {
				released = std::move(shared->connection);
			}
		}
		if (released) {
			// Closing it may destroy the database, and with it the EngineConnection; `shared` stays valid.
			released.reset();
			return;
		}
	}
}

} // namespace vesk

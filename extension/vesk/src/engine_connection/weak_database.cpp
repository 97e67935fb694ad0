#include "engine_connection/weak_database.hpp"

#include <stdexcept>

namespace vesk {
namespace {

// DuckDB's database object: its one member is the shared pointer to the database instance.
struct DatabaseObject {
	std::shared_ptr<void> instance;
};

// What a duckdb_database points at: a wrapper whose one member is a shared pointer to the database object.
struct DatabaseHandle {
	std::shared_ptr<DatabaseObject> database;
};

std::weak_ptr<void> instance_of(duckdb_database database) {
	const auto *handle = reinterpret_cast<const DatabaseHandle *>(database);
	if (handle == nullptr || handle->database == nullptr || handle->database->instance == nullptr) {
		throw std::runtime_error("The vesk engine was handed no open database to load into.");
	}
	return handle->database->instance;
}

} // namespace

WeakDatabase::WeakDatabase(duckdb_database database) : instance_(instance_of(database)) {
}

std::unique_ptr<capi::Connection> WeakDatabase::connect() const {
	std::shared_ptr<void> instance = instance_.lock();
	if (instance == nullptr) {
		return nullptr;
	}
	// DuckDB reads the handle only while it connects; the new connection then holds the instance itself.
	DatabaseObject object {std::move(instance)};
	DatabaseHandle handle {std::shared_ptr<DatabaseObject>(std::shared_ptr<DatabaseObject>(), &object)};
	return std::make_unique<capi::Connection>(reinterpret_cast<duckdb_database>(&handle));
}

} // namespace vesk

#include "engine_connection/weak_database.hpp"

#include <stdexcept>

namespace vesk {
namespace {

// DuckDB's database object: its one member is the shared pointer to the database instance.
struct DatabaseObject {
	std::shared_ptr<void> instance;
};

// What duckdb_connect takes a duckdb_database to point at: a wrapper whose one member is a shared
// pointer to the database object.
struct DatabaseHandle {
	std::shared_ptr<DatabaseObject> database;
};

// The instance a connection made from `database` would join, found the way duckdb_connect finds it.
const void *InstanceBehind(duckdb_database database) {
	const auto *handle = reinterpret_cast<const DatabaseHandle *>(database);
	if (handle == nullptr || handle->database == nullptr) {
		return nullptr;
	}
	return handle->database->instance.get();
}

// The instance's weak reference to itself: the instance derives from DuckDB's enable_shared_from_this
// only, whose one member is that weak pointer, and has no virtual functions, so the pointer opens it.
std::weak_ptr<void> WeakReferenceOf(const void *instance) {
	if (instance == nullptr) {
		throw std::runtime_error("The vesk engine was handed no open database to load into.");
	}
	std::weak_ptr<void> reference = *static_cast<const std::weak_ptr<void> *>(instance);
	if (reference.expired()) {
		throw std::runtime_error("The vesk engine was handed a database that is not open.");
	}
	return reference;
}

} // namespace

WeakDatabase::WeakDatabase(duckdb_database database) : instance_(WeakReferenceOf(InstanceBehind(database))) {
}

std::unique_ptr<capi::Connection> WeakDatabase::Connect() const {
	std::shared_ptr<void> instance = instance_.lock();
	if (instance == nullptr) {
		return nullptr;
	}
	// duckdb_connect reads the handle only while it connects; the new connection then holds the
	// instance itself.
	DatabaseObject object {std::move(instance)};
	DatabaseHandle handle {std::shared_ptr<DatabaseObject>(std::shared_ptr<DatabaseObject>(), &object)};
	return std::make_unique<capi::Connection>(reinterpret_cast<duckdb_database>(&handle));
}

} // namespace vesk

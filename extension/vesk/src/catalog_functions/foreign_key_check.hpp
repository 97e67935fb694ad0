// Verification of a foreign key against the data before the engine stores it.
#pragma once

#include "capi/connection.hpp"
#include "catalog/catalog.hpp"

namespace vesk {

// Throws catalog::CatalogError when the referenced column is not declared unique (a single-column
// PRIMARY KEY or UNIQUE constraint on exactly that column of the table in the default database and
// schema, where the unqualified names resolve), when a non-NULL child value has no
// matching referenced row (the message then contains "does not reference"), or when the check
// itself cannot run. Reads committed data through `connection`.
void verify_foreign_key(capi::Connection &connection, const catalog::ForeignKey &foreign_key);

} // namespace vesk

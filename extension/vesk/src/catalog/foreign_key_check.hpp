// Verification of foreign keys against the data before the engine stores them.
#pragma once

#include "capi/connection.hpp"
#include "catalog/catalog.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace vesk {

// Judges `foreign_keys` in order, calling `accept(i)` for key i once it passed and before the next
// key is judged, and throws catalog::CatalogError for the first key refused: when its referenced
// column is not declared unique (a single-column PRIMARY KEY or UNIQUE constraint on exactly that
// column of the table in the default database and schema, where the unqualified names resolve), when
// a non-NULL child value has no matching referenced row (the message then contains "does not
// reference"), or when the check itself cannot run. Reads committed data through `connection`.
// Checks many keys per statement, and checks a key on its own wherever such a statement fails, so
// an error reads as it would for that key alone.
void VerifyForeignKeys(capi::Connection &connection, const std::vector<catalog::ForeignKey> &foreign_keys,
                       const std::function<void(std::size_t)> &accept);

} // namespace vesk

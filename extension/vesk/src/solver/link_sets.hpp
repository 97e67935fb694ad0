// Link tables read as sets: a link table without a key, written by another program, may hold the same link
// twice, which is one fact. The library names such tables to the solve; every statement the solver runs reads
// them through their distinct rows, as the library's own queries do.
#pragma once

#include <string>
#include <vector>

namespace vesk::solver {

// The identifiers of `quoted`, each double-quoted, parted by commas (`"a""b","c"` is the name a"b, then c).
// Throws std::invalid_argument for text that is not such a list.
std::vector<std::string> QuotedNames(const std::string &quoted);

// `sql` with every `FROM "t"` and `JOIN "t"` of a table t among `tables` (each written double-quoted, as `quoted`
// holds them) reading `(SELECT DISTINCT * FROM "t")` instead.
std::string ReadTablesAsSets(const std::string &sql, const std::vector<std::string> &quoted_tables);

} // namespace vesk::solver

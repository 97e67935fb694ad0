// Evaluation of a view's rules (view_store.hpp describes views and their semirings): the semiring's
// arithmetic, the derivations of rules by nested index look-ups, and the merge of derivations into a
// view. Used by the view store's full and incremental evaluation. Internal to incremental_views/.
#pragma once

#include "incremental_views/view_store.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vesk::incremental_views {

// Derivations: head rows with their payloads.
using Derived = std::vector<std::pair<Row, double>>;

// A semiring whose sum of a value with itself is that value (a repeated derivation changes nothing).
bool Idempotent(Semiring semiring);
double Add(Semiring semiring, double a, double b);
const char *SemiringName(Semiring semiring);

// Appends the derivations of `rule` over the view's current contents and base tables to `out`.
void DeriveRule(View &view, const CompiledRule &rule, Derived &out);

// Derivations that read `rows` in place of one atom: the view's own atoms when `table` is null, else the
// atoms reading that base table; each such atom in turn, every other atom reading the current state.
Derived DeriveThrough(View &view, const Derived &rows, const std::string *table);

// Adds each derivation to the view's contents; returns the rows that are new or changed, with their values.
Derived Improve(View &view, const Derived &derived);

} // namespace vesk::incremental_views

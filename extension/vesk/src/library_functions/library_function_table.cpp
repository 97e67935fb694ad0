/*
 * Joins the modules' rows into one table, built on the first call and then shared read-only by
 * reference.
 */
#include "library_functions/library_function_table.hpp"

#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

namespace {

std::vector<LibraryFunction> ConcatenateRows() {
	std::vector<LibraryFunction> table;
	// A braced list's elements are const, so `rows` is taken by value: through a const reference,
	// std::move below would copy each row.
	for (auto rows : {AggregateRows(), MathRows(), NumberRows(), StringRows(), DatetimeRows(), ListRows(), MapRows(),
	                  StructRows(), UnionRows(), JsonRows(), RegexRows(), GeometryRows(), BlobRows(), BitstringRows(),
	                  EnumRows(), SystemRows()}) {
		for (auto &row : rows) {
			table.push_back(std::move(row));
		}
	}
	return table;
}

} // namespace

const std::vector<LibraryFunction> &LibraryFunctionTable() {
	static const std::vector<LibraryFunction> table = ConcatenateRows();
	return table;
}

} // namespace vesk::library_functions

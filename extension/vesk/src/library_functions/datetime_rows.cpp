// Date parts, intervals, the transaction's clock, truncation, differences and formatting.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> DatetimeRows() {
	return {
	    CallRow("year", "year", 1, 1),
	    CallRow("month", "month", 1, 1),
	    CallRow("day", "day", 1, 1),
	    CallRow("days", "to_days", 1, 1),
	    CallRow("hours", "to_hours", 1, 1),
	    CallRow("minutes", "to_minutes", 1, 1),
	    CallRow("seconds", "to_seconds", 1, 1),
	    CallRow("milliseconds", "to_milliseconds", 1, 1),
	    CallRow("microseconds", "to_microseconds", 1, 1),
	    CallRow("weeks", "to_weeks", 1, 1),
	    CallRow("months", "to_months", 1, 1),
	    CallRow("years", "to_years", 1, 1),
	    CallRow("now", "get_current_timestamp", 0, 0),
	    TemplateRow("current_date", "current_date", 0, 0),
	    CallRow("current_time", "get_current_time", 0, 0),
	    CallRow("date_trunc", "date_trunc", 2, 2),
	    CallRow("date_diff", "date_diff", 3, 3),
	    CallRow("age", "age", 1, 2),
	    CallRow("epoch", "epoch", 1, 1),
	    CallRow("strftime", "strftime", 2, 2),
	    CallRow("strptime", "strptime", 2, 2),
	};
}

} // namespace vesk::library_functions

// Date parts, intervals, the transaction's clock, truncation, differences and formatting.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> DatetimeRows() {
	return {
	    CallRow("year", "year", 1, 1),
	    CallRow("month", "month", 1, 1),
	    CallRow("day", "day", 1, 1),
	    // DuckDB's to_days and its kin take whole counts. A fraction is that part of the unit, by DuckDB's interval
	    // arithmetic, which is exact to the microsecond for days and hours; a month counts 30 days, and its days
	    // beyond whole months are folded back into months (DuckDB's own INTERVAL 1 MONTH * n keeps only six
	    // decimals of the day's fraction). to_seconds and to_milliseconds take a DOUBLE themselves.
	    TemplateRow("days", "{0:interval:to_days:(INTERVAL 1 DAY * ?)}", 1, 1),
	    TemplateRow("hours", "{0:interval:to_hours:(INTERVAL 1 HOUR * ?)}", 1, 1),
	    TemplateRow("minutes", "{0:interval:to_minutes:(INTERVAL 1 MINUTE * ?)}", 1, 1),
	    CallRow("seconds", "to_seconds", 1, 1),
	    CallRow("milliseconds", "to_milliseconds", 1, 1),
	    TemplateRow("microseconds", "{0:interval:to_microseconds:}", 1, 1),
	    TemplateRow("weeks", "{0:interval:to_weeks:(INTERVAL 7 DAY * ?)}", 1, 1),
	    TemplateRow("months", "{0:interval:to_months:normalized_interval(INTERVAL 30 DAY * ?)}", 1, 1),
	    TemplateRow("years", "{0:interval:to_years:normalized_interval(INTERVAL 360 DAY * ?)}", 1, 1),
	    CallRow("now", "get_current_timestamp", 0, 0),
	    TemplateRow("current_date", "current_date", 0, 0),
	    CallRow("current_time", "get_current_time", 0, 0),
	    CallRow("date_trunc", "date_trunc", 2, 2),
	    CallRow("date_diff", "date_diff", 3, 3),
	    // Without a second value the current time stands in for it, to the microsecond (DuckDB's own age of one value
	    // measures from midnight of the current date, and the other way round).
	    TemplateRow("age", "age({0}, {1=get_current_timestamp()})", 1, 2),
	    CallRow("epoch", "epoch", 1, 1),
	    // Python's directives (python_time_format.hpp): %z of a DateTime is +0000, and strptime's %z reads "Z".
	    TemplateRow("strftime", "{*:python_strftime}", 2, 2),
	    TemplateRow("strptime", "{*:python_strptime}", 2, 2),
	};
}

} // namespace vesk::library_functions

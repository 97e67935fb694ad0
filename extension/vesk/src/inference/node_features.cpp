/*
 * Turns a fitted transformer configuration into a feature matrix in three steps: a plan, a query
 * text and the matrix. The plan holds the columns to read (sources) and, for each output column,
 * the part of a source that fills it (slots). The SQL lists the key and then the sources in plan
 * order, and the matrix builder reads the result by the same positions, so one plan must serve
 * both calls. Each row is first decoded into scratch parts per source and then copied out through
 * the slots, which puts the features in name order.
 */
#include "inference/node_features.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace vesk::inference {
namespace {

constexpr size_t kHashBuckets = 16;
constexpr const char *kMissingCategory = "missing";
// Indexed by part number, so this order must match what DateParts writes to out[0] through out[3].
const char *const kDateSuffixes[] = {"_year", "_month", "_day", "_dayofweek"};

// An absent or null entry counts as an empty list. Anything else that is not an array of strings
// is refused, so the planning loops can use the names unchecked.
std::vector<std::string> NameList(const JsonValue &transformer, const char *role) {
	std::vector<std::string> names;
	const JsonValue *list = transformer.find(role);
	if (!list || list->kind == JsonValue::Kind::Null) {
		return names;
	}
	if (list->kind != JsonValue::Kind::Array) {
		throw InferenceError(std::string("The transformer's \"") + role + "\" entry is not a list of names.");
	}
	for (const auto &item : list->items) {
		if (item.kind != JsonValue::Kind::String) {
			throw InferenceError(std::string("The transformer's \"") + role + "\" entry holds a non-text name.");
		}
		names.push_back(item.text);
	}
	return names;
}

// The fitted entry "<concept>.<name>" of the map `section`, or nullptr.
const JsonValue *Fitted(const JsonValue &transformer, const char *section, const std::string &key) {
	const JsonValue *entries = transformer.find(section);
	if (!entries || entries->kind == JsonValue::Kind::Null) {
		return nullptr;
	}
	if (!entries->IsObject()) {
		throw InferenceError(std::string("The transformer's \"") + section + "\" entry is not an object.");
	}
	// A null result means nothing was fitted under this key, and the planning loops then skip the
	// name.
	return entries->find(key);
}

double NumberOf(const JsonValue &value, const std::string &what) {
	if (value.kind != JsonValue::Kind::Number) {
		throw InferenceError("The transformer's " + what + " is not a number.");
	}
	return value.number;
}

// Gathers sources and named slots while the configuration is walked. It keeps references to its
// constructor arguments, so it must not outlive them.
class Planner {
public:
	Planner(const std::string &concept_name, const std::vector<PropertyColumn> &properties,
	        const std::string &key_column)
	    : concept_name_(concept_name), properties_(properties), key_column_(key_column) {
	}

	// Properties are searched before the key, so a property that shares the key column's name
	// wins.
	std::optional<std::string> ColumnOf(const std::string &name) const {
		for (const auto &property : properties_) {
			if (property.first == name) {
				return property.second;
			}
		}
		if (name == key_column_) {
			return key_column_;
		}
		return std::nullopt;
	}

	// For features with a fitted entry under this concept: there a missing column is an error, not
	// a reason to skip.
	std::string RequireColumn(const std::string &name) const {
		auto column = ColumnOf(name);
		if (!column) {
			throw InferenceError("Concept '" + concept_name_ + "' has no property '" + name +
			                     "', which the feature transformer encodes.");
		}
		return *column;
	}

	// The returned index stays valid for slots because sources are only appended, never removed or
	// reordered.
	size_t AddSource(FeatureSource source) {
		plan_.sources.push_back(std::move(source));
		return plan_.sources.size() - 1;
	}

	// A later feature of the same name replaces an earlier one, as the transformer's own encoding does.
	void SetFeature(const std::string &name, size_t source, size_t part) {
		features_[name] = FeatureSlot {source, part};
	}

	// Walking the map emits the slots in byte order of the feature names, so "x_dim_10" comes
	// before "x_dim_2". The plan is moved out, so this must be the last call on a planner.
	NodeFeaturePlan Finish() {
		for (const auto &feature : features_) {
			plan_.slots.push_back(feature.second);
		}
		return std::move(plan_);
	}

private:
	const std::string &concept_name_;
	const std::vector<PropertyColumn> &properties_;
	const std::string &key_column_;
	NodeFeaturePlan plan_;
	std::map<std::string, FeatureSlot> features_; // std::string orders by unsigned bytes: UTF-8 order
};

// The expression's type must suit what BuildNodeFeatures expects: DOUBLE for numeric sources, text
// for the others. TRY_CAST makes a value that does not convert NULL instead of failing the whole
// query.
std::string SourceExpression(const FeatureSource &source) {
	const std::string column = sql::Ident(source.column);
	switch (source.kind) {
	case FeatureKind::Numeric:
		return "TRY_CAST(" + column + " AS DOUBLE)";
	case FeatureKind::Category:
		return "CAST(" + column + " AS VARCHAR)";
	case FeatureKind::Date: {
		// An infinite timestamp has no year, month or day: it reads as a missing date, as in process.
		const std::string stamp = "TRY_CAST(CAST(" + column + " AS VARCHAR) AS TIMESTAMP)";
		// The CASE has no ELSE, so a non-finite or unreadable stamp becomes NULL and DateParts
		// applies its default date.
		return "strftime(CASE WHEN isfinite(" + stamp + ") THEN " + stamp + " END, '%Y-%m-%d-%w')";
	}
	case FeatureKind::Text:
		return "lower(CAST(" + column + " AS VARCHAR))";
	}
	return column;
}

// Sizes the scratch array of a source, so it must exceed every part index the plan assigns to that
// kind.
size_t PartCount(FeatureKind kind) {
	switch (kind) {
	case FeatureKind::Date:
		return 4;
	case FeatureKind::Text:
		return kHashBuckets;
	default:
		return 1;
	}
}

// Year, month, day and day of week (Monday 0) of "YYYY-MM-DD-w" (w: Sunday 0); NULL reads as
// 2000-01-01, a Monday's code 0.
void DateParts(const std::optional<std::string> &cell, double *out) {
	double year = 2000, month = 1, day = 1, weekday = 0;
	if (cell) {
		long y = 0, m = 0, d = 0, w = 0;
		const char *text = cell->c_str();
		char *end = nullptr;
		y = std::strtol(text, &end, 10);
		// strtol leaves end on the first character it did not read, so each field is parsed only
		// if a dash follows the one before it.
		if (*end == '-') {
			m = std::strtol(end + 1, &end, 10);
		}
		if (*end == '-') {
			d = std::strtol(end + 1, &end, 10);
		}
		if (*end == '-') {
			w = std::strtol(end + 1, &end, 10);
		}
		year = static_cast<double>(y);
		month = static_cast<double>(m);
		day = static_cast<double>(d);
		// Shifts a week starting on Sunday to one starting on Monday: Sunday 0 becomes 6, Monday 1
		// becomes 0.
		weekday = static_cast<double>((w + 6) % 7);
	}
	// For example "2024-03-15-5", a Friday, gives 24/10 = 2.4, 2/12, 14/31 and 4/7. The NULL
	// default gives four zeros.
	out[0] = (year - 2000) / 10.0;
	out[1] = (month - 1) / 12.0;
	out[2] = (day - 1) / 31.0;
	out[3] = weekday / 7.0;
}

// Decodes the UTF-8 sequence at `at` (advancing it); an invalid byte reads as itself.
uint32_t NextCodePoint(const std::string &text, size_t &at) {
	const auto lead = static_cast<unsigned char>(text[at]);
	// The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
	// sequence.
	size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
	// The size check also catches a sequence cut off by the end of the text, so the loop below
	// stays within the string.
	if (length <= 1 || at + length > text.size()) {
		at++;
		return lead;
	}
	// Keeps the payload bits of the lead byte: 5, 4 or 3 bits for lengths 2, 3 and 4. The bytes E3
	// 80 80 start with 3 and end as 0x3000.
	uint32_t code = lead & (0xFF >> (length + 1));
	for (size_t i = 1; i < length; i++) {
		const auto next = static_cast<unsigned char>(text[at + i]);
		// On a bad continuation byte only the lead is consumed, so decoding resumes at the very
		// next byte.
		if ((next >> 6) != 0x2) {
			at++;
			return lead;
		}
		code = (code << 6) | (next & 0x3F);
	}
	at += length;
	return code;
}

// The range 0x1C to 0x1F counts as space here, while the zero-width space 0x200B does not.
bool IsPythonSpace(uint32_t code) {
	return (code >= 0x09 && code <= 0x0D) || (code >= 0x1C && code <= 0x20) || code == 0x85 || code == 0xA0 ||
	       code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
	       code == 0x202F || code == 0x205F || code == 0x3000;
}

} // namespace

int64_t WordHashBucket(const std::string &word) {
	uint32_t hash = 5381;
	for (char byte : word) {
		// The casts sign-extend bytes from 0x80 up whatever the platform's plain char is, and
		// unsigned arithmetic makes overflow wrap without undefined behaviour. For "a": 5381 * 33
		// + 97 = 177670, which is bucket 6.
		hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
	}
	return static_cast<int64_t>(hash % kHashBuckets);
}

std::vector<std::string> SplitWords(const std::string &text) {
	std::vector<std::string> words;
	size_t at = 0;
	// Start of the word being read; npos means the scan is between words, so runs of spaces
	// produce no empty words.
	size_t start = std::string::npos;
	while (at < text.size()) {
		// NextCodePoint advances at, so the position of this character is saved first; it is where
		// a word begins or ends.
		const size_t here = at;
		const bool space = IsPythonSpace(NextCodePoint(text, at));
		if (space && start != std::string::npos) {
			words.push_back(text.substr(start, here - start));
			start = std::string::npos;
		} else if (!space && start == std::string::npos) {
			start = here;
		}
	}
	if (start != std::string::npos) {
		words.push_back(text.substr(start));
	}
	return words;
}

// Walks the numeric, category, datetime and text lists in that order. The order matters, because a
// later feature takes over the slot of an earlier one with the same name.
NodeFeaturePlan PlanNodeFeatures(const JsonValue &transformer, const std::string &concept_name,
                                 const std::vector<PropertyColumn> &properties, const std::string &key_column) {
	if (!transformer.IsObject()) {
		throw InferenceError("The feature transformer's configuration is not a JSON object.");
	}
	Planner planner(concept_name, properties, key_column);
	const std::string prefix = concept_name + ".";
	std::vector<std::string> numeric = NameList(transformer, "continuous");
	for (auto &name : NameList(transformer, "integer")) {
		numeric.push_back(std::move(name));
	}
	for (const auto &name : numeric) {
		// The lists may name features of other concepts; the fitted entry's "concept.name" key
		// tells which belong to this one.
		const JsonValue *stats = Fitted(transformer, "continuous_stats", prefix + name);
		if (!stats) {
			continue;
		}
		if (stats->kind != JsonValue::Kind::Array || stats->items.size() != 2) {
			throw InferenceError("The transformer's statistics of '" + name + "' are not a [mean, std] pair.");
		}
		FeatureSource source {name, planner.RequireColumn(name), FeatureKind::Numeric, 0.0, 1.0, {}};
		source.mean = NumberOf(stats->items[0], "mean of '" + name + "'");
		source.deviation = NumberOf(stats->items[1], "standard deviation of '" + name + "'");
		planner.SetFeature(name, planner.AddSource(std::move(source)), 0);
	}
	for (const auto &name : NameList(transformer, "category")) {
		const JsonValue *codes = Fitted(transformer, "category_maps", prefix + name);
		if (!codes) {
			continue;
		}
		if (!codes->IsObject()) {
			throw InferenceError("The transformer's category map of '" + name + "' is not an object.");
		}
		FeatureSource source {name, planner.RequireColumn(name), FeatureKind::Category, 0.0, 1.0, {}};
		for (const auto &entry : codes->members) {
			// A code with a fraction is cut toward zero, and a category that appears twice keeps
			// its last code.
			source.codes[entry.first] =
			    static_cast<int64_t>(NumberOf(entry.second, "code of '" + entry.first + "' in '" + name + "'"));
		}
		planner.SetFeature(name, planner.AddSource(std::move(source)), 0);
	}
	for (const auto &name : NameList(transformer, "datetime")) {
		// Dates have no fitted entry to look up, so having a column is what ties the name to this
		// concept.
		auto column = planner.ColumnOf(name);
		if (!column) {
			continue; // a date of another concept
		}
		// One source feeds four features, so the query reads the column once.
		const size_t source = planner.AddSource({name, *column, FeatureKind::Date, 0.0, 1.0, {}});
		for (size_t part = 0; part < 4; part++) {
			planner.SetFeature(name + kDateSuffixes[part], source, part);
		}
	}
	for (const auto &name : NameList(transformer, "text")) {
		const JsonValue *dims = Fitted(transformer, "text_dims", prefix + name);
		if (!dims) {
			continue;
		}
		const double width = NumberOf(*dims, "width of '" + name + "'");
		if (width != static_cast<double>(kHashBuckets)) {
			throw InferenceError("The text feature '" + name + "' is a " + std::to_string(static_cast<int64_t>(width)) +
			                     "-wide sentence embedding, which the engine cannot compute; only the 16-bucket "
			                     "word hash runs natively.");
		}
		const size_t source = planner.AddSource({name, planner.RequireColumn(name), FeatureKind::Text, 0.0, 1.0, {}});
		for (size_t part = 0; part < kHashBuckets; part++) {
			planner.SetFeature(name + "_dim_" + std::to_string(part), source, part);
		}
	}
	return planner.Finish();
}

// Sorting uses the key column itself and not its text form, so a numeric key puts 2 before 10.
std::string NodeFeaturesSql(const NodeFeaturePlan &plan, const std::string &table, const std::string &key_column) {
	std::string sql = "SELECT CAST(" + sql::Ident(key_column) + " AS VARCHAR)";
	for (const auto &source : plan.sources) {
		sql += ", " + SourceExpression(source);
	}
	return sql + " FROM " + sql::Ident(table) + " ORDER BY " + sql::Ident(key_column);
}

NodeFeatures BuildNodeFeatures(const NodeFeaturePlan &plan, const ResultColumns &result) {
	const size_t columns = plan.sources.size() + 1;
	// Column 0 is the key and must be text, which shifts source s to result column s + 1
	// throughout this function.
	if (result.numeric.size() != columns || result.numeric[0]) {
		throw InferenceError("The node query returned columns other than the key and one per feature source.");
	}
	for (size_t s = 0; s < plan.sources.size(); s++) {
		// A mismatch is refused here because the row loop picks the numbers or the texts by source
		// kind alone.
		if (result.numeric[s + 1] != (plan.sources[s].kind == FeatureKind::Numeric)) {
			throw InferenceError("The node query returned a column of the wrong type for '" +
			                     plan.sources[s].name + "'.");
		}
	}
	NodeFeatures out;
	const size_t rows = result.rows;
	out.width = plan.slots.empty() ? 1 : plan.slots.size();
	// The zero fill is the final content when there are no slots, since nothing is then copied
	// into the single column.
	out.values.assign(rows * out.width, 0.0f);
	out.ids = result.texts[0];
	// Per source, the parts of the current row.
	std::vector<std::vector<double>> parts(plan.sources.size());
	for (size_t s = 0; s < plan.sources.size(); s++) {
		parts[s].resize(PartCount(plan.sources[s].kind));
	}
	for (size_t r = 0; r < rows; r++) {
		for (size_t s = 0; s < plan.sources.size(); s++) {
			const FeatureSource &source = plan.sources[s];
			std::vector<double> &values = parts[s];
			if (source.kind == FeatureKind::Numeric) {
				const std::optional<double> &number = result.numbers[s + 1][r];
				// NULL counts as 0 before standardising, not as the mean: with mean 10 and
				// deviation 2 it becomes -5, while 14 becomes 2.
				values[0] = (number ? *number : 0.0) - source.mean;
				values[0] /= source.deviation;
				continue;
			}
			const std::optional<std::string> &cell = result.texts[s + 1][r];
			switch (source.kind) {
			case FeatureKind::Category: {
				// NULL is looked up under the word "missing". A category without a code, including
				// "missing" itself, yields 0.
				auto found = source.codes.find(cell ? *cell : std::string(kMissingCategory));
				values[0] = found == source.codes.end() ? 0.0 : static_cast<double>(found->second);
				break;
			}
			case FeatureKind::Date:
				DateParts(cell, values.data());
				break;
			case FeatureKind::Text:
				// The scratch array still holds the previous row's counts. After clearing, "a b a"
				// puts 2 in bucket 6 and 1 in bucket 7.
				std::fill(values.begin(), values.end(), 0.0);
				if (cell) {
					for (const auto &word : SplitWords(*cell)) {
						values[static_cast<size_t>(WordHashBucket(word))] += 1.0;
					}
				}
				break;
			case FeatureKind::Numeric:
				break;
			}
		}
		float *target = out.values.data() + r * out.width;
		// Slots are already in output order, so column c simply takes slot c.
		for (size_t c = 0; c < plan.slots.size(); c++) {
			target[c] = static_cast<float>(parts[plan.slots[c].source][plan.slots[c].part]);
		}
	}
	return out;
}

// Ids and values are copied together so they stay aligned; a row listed twice is copied twice, and
// the width is kept even when no rows are chosen.
NodeFeatures SelectNodeRows(const NodeFeatures &features, const std::vector<size_t> &rows) {
	NodeFeatures out;
	out.width = features.width;
	out.ids.reserve(rows.size());
	out.values.reserve(rows.size() * features.width);
	for (size_t row : rows) {
		out.ids.push_back(features.ids[row]);
		const auto first = features.values.begin() + static_cast<std::ptrdiff_t>(row * features.width);
		out.values.insert(out.values.end(), first, first + static_cast<std::ptrdiff_t>(features.width));
	}
	return out;
}

} // namespace vesk::inference

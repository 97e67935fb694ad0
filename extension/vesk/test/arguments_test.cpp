// The engine reads its functions' arguments as DuckDB hands them over: a NULL where a value is
// needed and a text past its bound are refused in words naming the function and the argument, before
// the text is copied; what a callback throws reaches DuckDB as whole text a client can decode. The C
// API calls are the extension API's members, so this test puts fakes in their place.
#include "capi/arguments.hpp"
#include "capi/list_io.hpp"
#include "capi/table_parameters.hpp"
#include "capi/trampoline.hpp"
#include "capi/vector.hpp"
#include "common/error.hpp"
#include "common/utf8.hpp"
#include "test_harness.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

// Defines the global table of C API function pointers that the duckdb_* names refer to. With no
// DuckDB loading the test, the entries are empty until a test assigns them.
DUCKDB_EXTENSION_GLOBAL

namespace {

using namespace vesk;

// One column of a fake chunk: VARCHAR rows (nullopt for NULL), or BIGINT rows, or lists of VARCHAR rows.
struct FakeColumn {
	std::vector<std::optional<std::string>> texts;
	// Each entry points into `texts`, so the rows must not change after Prepare without preparing
	// the column again.
	std::vector<duckdb_string_t> strings;
	std::vector<std::optional<int64_t>> numbers;
	std::vector<int64_t> number_data;
	// One 64-bit word with a bit per row, set for a value and clear for NULL; a fake column can
	// therefore hold at most 64 rows.
	std::vector<uint64_t> validity;
	// Offset and length of each list row within the rows of `child`, which the column refers to
	// but does not own.
	std::vector<duckdb_list_entry> entries;
	FakeColumn *child = nullptr;
};

// Counts calls that fetch a string's bytes, which lets a test prove that a refusal came from the
// length alone.
int g_copies = 0;

// A fake vector handle is just the column's address, and Column below casts it back.
duckdb_vector AsVector(FakeColumn &column) {
	return reinterpret_cast<duckdb_vector>(&column);
}

FakeColumn &Column(duckdb_vector vector) {
	return *reinterpret_cast<FakeColumn *>(vector);
}

// Fills the column's DuckDB-shaped storage from its rows.
void Prepare(FakeColumn &column) {
	// An empty `texts` marks a number column; when both are filled, the texts win.
	const std::size_t rows = column.texts.empty() ? column.numbers.size() : column.texts.size();
	// Starts with all rows valid; the loop clears the bit of each NULL row.
	column.validity.assign(1, ~uint64_t {0});
	column.strings.clear();
	column.number_data.clear();
	for (std::size_t row = 0; row < rows; row++) {
		bool present = column.texts.empty() ? column.numbers[row].has_value() : column.texts[row].has_value();
		if (!present) {
			column.validity[0] &= ~(uint64_t {1} << row);
		}
		if (!column.texts.empty()) {
			// Uses the pointer form for short texts too, where DuckDB would store them inline.
			// That works because the fakes for length and data read the same form.
			duckdb_string_t text {};
			if (column.texts[row]) {
				text.value.pointer.length = static_cast<uint32_t>(column.texts[row]->size());
				text.value.pointer.ptr = column.texts[row]->data();
			}
			column.strings.push_back(text);
		} else {
			// A NULL number is stored as 0, so the validity bit is the one thing that tells it
			// from a real 0.
			column.number_data.push_back(column.numbers[row].value_or(0));
		}
	}
}

// Points the vector calls of the C API at the fake columns. The lambdas capture nothing, as they
// must convert to plain function pointers.
void InstallFakes() {
	duckdb_vector_get_data = [](duckdb_vector vector) -> void * {
		auto &column = Column(vector);
		// Entries are tested first because a list column also fills `texts`, which there serves to
		// mark its NULL rows.
		if (!column.entries.empty()) {
			return column.entries.data();
		}
		return column.texts.empty() ? static_cast<void *>(column.number_data.data())
		                            : static_cast<void *>(column.strings.data());
	};
	duckdb_vector_get_validity = [](duckdb_vector vector) { return Column(vector).validity.data(); };
	duckdb_validity_row_is_valid = [](uint64_t *validity, idx_t row) { return ((validity[0] >> row) & 1) != 0; };
	duckdb_string_t_length = [](duckdb_string_t text) { return text.value.pointer.length; };
	duckdb_string_t_data = [](duckdb_string_t *text) -> const char * {
		g_copies++;
		return text->value.pointer.ptr;
	};
	duckdb_list_vector_get_child = [](duckdb_vector vector) { return AsVector(*Column(vector).child); };
	// A fake chunk is the address of an array of columns, so the index picks the column with no
	// bounds check.
	duckdb_data_chunk_get_vector = [](duckdb_data_chunk chunk, idx_t index) {
		return AsVector(reinterpret_cast<FakeColumn *>(chunk)[index]);
	};
}

constexpr capi::Argument kTable = capi::Name("vesk_register_fk", "table name");
constexpr capi::Argument kSql = capi::Text("vesk_register_view", "view SQL");

// Returns the message of the refusal, or a marker that matches no expected message when the body
// passes. Exceptions of other types go through to the harness.
template <class Body>
std::string Refusal(Body body) {
	try {
		body();
	} catch (const capi::ArgumentError &error) {
		return error.what();
	}
	return "<no refusal>";
}

} // namespace

TEST(ANullTextArgumentIsRefusedNamingTheFunctionAndTheArgument) {
	InstallFakes();
	FakeColumn column;
	column.texts = {std::string("orders"), std::nullopt};
	// The chunk holds a copy of the column, and the copy is what gets prepared, so that its
	// strings point into its own texts.
	FakeColumn chunk[1] = {column};
	Prepare(chunk[0]);
	capi::StringInput input(reinterpret_cast<duckdb_data_chunk>(chunk), 0);
	CHECK_EQ(input.Required(0, kTable), std::string("orders"));
	CHECK_EQ(Refusal([&] { input.Required(1, kTable); }),
	         std::string("vesk_register_fk: the table name must not be NULL."));
	CHECK(!input.Optional(1, kTable).has_value());
}

TEST(ATextPastItsBoundIsRefusedBeforeItIsCopied) {
	InstallFakes();
	FakeColumn column;
	// Row 0 is exactly at the name bound, row 1 is one byte past it, and row 2 is one byte past
	// the larger text bound.
	column.texts = {std::string(capi::kMaxNameBytes, 'n'), std::string(capi::kMaxNameBytes + 1, 'n'),
	                std::string(capi::kMaxTextBytes + 1, 's')};
	FakeColumn chunk[1] = {column};
	Prepare(chunk[0]);
	capi::StringInput input(reinterpret_cast<duckdb_data_chunk>(chunk), 0);
	CHECK_EQ(input.Required(0, kTable).size(), capi::kMaxNameBytes);
	// Reset here because the accepted read above has already fetched bytes.
	g_copies = 0;
	CHECK_EQ(Refusal([&] { input.Required(1, kTable); }),
	         std::string("vesk_register_fk: the table name is 65537 bytes long, past the 65536 bytes a name may hold."));
	CHECK_EQ(Refusal([&] { input.Optional(2, kSql); }),
	         std::string("vesk_register_view: the view SQL is 16777217 bytes long, past the 16777216 bytes a text "
	                     "may hold."));
	CHECK_EQ(g_copies, 0);
	// Row 1, refused as a name, is accepted as SQL text: the bound belongs to the argument and not
	// to the column.
	CHECK_EQ(input.Required(1, kSql).size(), capi::kMaxNameBytes + 1);
}

TEST(ANullNumberAndANullListOrItemAreRefused) {
	InstallFakes();
	FakeColumn items;
	items.texts = {std::string("a"), std::nullopt, std::string(capi::kMaxNameBytes + 1, 'x')};
	Prepare(items);
	FakeColumn chunk[2];
	chunk[0].numbers = {7, std::nullopt};
	Prepare(chunk[0]);
	chunk[1].child = &items;
	// Row 0 lists "a"; row 1 lists "a" and the NULL; row 2 lists the overlong item; row 3 is empty
	// and is made NULL below.
	chunk[1].entries = {{0, 1}, {0, 2}, {2, 1}, {0, 0}};
	// These texts give Prepare its row count and the NULL of row 3; their contents are not read,
	// since the data fake returns the entries.
	chunk[1].texts = {std::string(), std::string(), std::string(), std::nullopt};
	Prepare(chunk[1]);
	auto data = reinterpret_cast<duckdb_data_chunk>(chunk);
	constexpr capi::Argument kCount = capi::Name("vesk_rpq_walk", "node count");
	constexpr capi::Argument kLabels = capi::Name("vesk_rpq_walk", "labels");
	CHECK_EQ(capi::ReadScalar<int64_t>(data, 0, 0, kCount), int64_t {7});
	CHECK_EQ(Refusal([&] { capi::ReadScalar<int64_t>(data, 0, 1, kCount); }),
	         std::string("vesk_rpq_walk: the node count must not be NULL."));
	duckdb_vector list_vector = AsVector(chunk[1]);
	CHECK_EQ(capi::ReadStringList(list_vector, 0, kLabels).size(), std::size_t {1});
	CHECK_EQ(Refusal([&] { capi::ReadStringList(list_vector, 1, kLabels); }),
	         std::string("vesk_rpq_walk: the labels hold a NULL item."));
	CHECK(Refusal([&] { capi::ReadStringList(list_vector, 2, kLabels); }).find("past the 65536 bytes") !=
	      std::string::npos);
	CHECK_EQ(Refusal([&] { capi::ReadStringList(list_vector, 3, kLabels); }),
	         std::string("vesk_rpq_walk: the labels must not be NULL."));
}

namespace {

// The one bind parameter the fakes serve, whatever index is asked for; nullopt stands for NULL.
std::optional<std::string> g_parameter;

void InstallParameterFakes() {
	duckdb_bind_get_parameter = [](duckdb_bind_info, idx_t) {
		return reinterpret_cast<duckdb_value>(&g_parameter);
	};
	duckdb_is_null_value = [](duckdb_value value) {
		return !reinterpret_cast<std::optional<std::string> *>(value)->has_value();
	};
	duckdb_get_varchar = [](duckdb_value value) {
		const auto &text = **reinterpret_cast<std::optional<std::string> *>(value);
		// Allocated with malloc because the caller owns the copy and gives it back through
		// duckdb_free, faked below with std::free. The extra byte keeps the terminator.
		char *copy = static_cast<char *>(std::malloc(text.size() + 1));
		std::memcpy(copy, text.c_str(), text.size() + 1);
		return copy;
	};
	duckdb_free = [](void *pointer) { std::free(pointer); };
	// The value is the address of a global, so there is nothing to release.
	duckdb_destroy_value = [](duckdb_value *) {};
}

} // namespace

TEST(ATableFunctionsTextParameterIsRefusedWhenNullOrPastItsBound) {
	InstallParameterFakes();
	constexpr capi::Argument kView = capi::Name("vesk_fivm_view", "view name");
	g_parameter = "edges";
	CHECK_EQ(capi::TextParameter(nullptr, 0, kView), std::string("edges"));
	g_parameter.reset();
	CHECK_EQ(Refusal([&] { capi::TextParameter(nullptr, 0, kView); }),
	         std::string("vesk_fivm_view: the view name must not be NULL."));
	// Five bytes past the bound: 65536 + 5 is the 65541 expected in the message.
	g_parameter = std::string(capi::kMaxNameBytes + 5, 'v');
	CHECK(Refusal([&] { capi::TextParameter(nullptr, 0, kView); }).find("is 65541 bytes long") != std::string::npos);
}

namespace {

// The callbacks are template arguments with fixed signatures, so each test passes what they should
// throw through this global.
std::function<void()> g_throw;
std::optional<std::string> g_reported;

void Throwing(duckdb_bind_info) {
	g_throw();
}

void ThrowingInit(duckdb_init_info) {
	g_throw();
}

void ThrowingScan(duckdb_function_info, duckdb_data_chunk) {
	g_throw();
}

} // namespace

TEST(TableFunctionCallbacksReportWhatTheyThrowAsWholeText) {
	// The fakes copy the message into a string at once, so the check does not depend on how long
	// the reported pointer stays valid.
	duckdb_bind_set_error = [](duckdb_bind_info, const char *message) { g_reported = message; };
	duckdb_init_set_error = [](duckdb_init_info, const char *message) { g_reported = message; };
	duckdb_function_set_error = [](duckdb_function_info, const char *message) { g_reported = message; };
	// 0xC3 opens a two-byte character, but a quote follows it. The report must show that byte as
	// an escape and leave the rest unchanged.
	const std::string cut = std::string("The rule uses '") + "\xC3" + "'.";
	g_throw = [&] { throw std::invalid_argument(cut); };
	capi::TableBind<Throwing>(nullptr);
	CHECK_EQ(g_reported.value_or(""), std::string("The rule uses '\\xC3'."));
	g_throw = [] { throw std::bad_alloc(); };
	capi::TableInit<ThrowingInit>(nullptr);
	CHECK_EQ(g_reported.value_or(""), std::string(capi::detail::kOutOfMemory));
	// An int has no message to read, so the wrapper has to fall back to its fixed text.
	g_throw = [] { throw 7; };
	capi::TableScan<ThrowingScan>(nullptr, nullptr);
	CHECK_EQ(g_reported.value_or(""), std::string(capi::detail::kUnknownFailure));
}

TEST(MessagesQuoteWholeCharacters) {
	CHECK_EQ(ErrorText("'é' '€' '𝄞'"), std::string("'é' '€' '𝄞'"));
	// The explicit length 3 keeps the NUL inside the string. E2 82 is "€" without its last byte,
	// so both bytes are escaped.
	CHECK_EQ(ErrorText(std::string("a\0b", 3) + "\xE2\x82"), std::string("a\\0b\\xE2\\x82"));
	CHECK_EQ(std::string(CharacterAt("a𝄞b", 1)), std::string("𝄞"));
	CHECK_EQ(std::string(CharacterAt("\xFF", 0)), std::string("\xFF"));
	// "€" fills bytes 2 to 4, so a limit of 3 would split it and the prefix shrinks to "ab"; a
	// limit of 5 just takes it in.
	CHECK_EQ(std::string(Utf8Prefix("ab€d", 3)), std::string("ab"));
	CHECK_EQ(std::string(Utf8Prefix("ab€d", 5)), std::string("ab€"));
}

int main() {
	return vesk::testing::RunAll();
}

// A minimal test harness: TEST cases register themselves, CHECK records failures, main runs all.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::testing {

// One registered test: the name printed in the report and the function that RunAll calls. TEST
// fills both from the same identifier, so the two match.
struct TestCase {
	std::string name;
	std::function<void()> body;
};

// The vector is a function-local static, built on the first call, so a registrar that runs during
// static initialization finds it ready whatever the order of the source files. Being inline, it is
// one list shared by the whole program.
inline std::vector<TestCase> &Registry() {
	static std::vector<TestCase> cases;
	return cases;
}

// Counts failed checks, not failed cases; RunAll works out the cases from how this number changes.
inline int &FailureCount() {
	static int failures = 0;
	return failures;
}

// Exists for its constructor's side effect: a static object of this type adds its case before main
// calls RunAll. Within one source file, cases are added in the order they are written.
struct Registrar {
	Registrar(const char *name, std::function<void()> body) {
		Registry().push_back({name, std::move(body)});
	}
};

// Only counts and prints, without throwing, so a test goes on after a failed check and can report
// several.
inline void RecordFailure(const char *file, int line, const std::string &what) {
	FailureCount()++;
	std::cerr << file << ":" << line << ": check failed: " << what << "\n";
}

// Runs every registered case; returns the process exit code.
inline int RunAll() {
	int failed_cases = 0;
	for (const auto &test : Registry()) {
		// The count runs on across cases, so each case is judged by its increase: if it goes from
		// 2 to 5, that is three failed checks but one failed case.
		int before = FailureCount();
		try {
			test.body();
		} catch (const std::exception &error) {
			// The place of the throw is not known here, so the case name stands in for the file
			// and the line is 0. Going through RecordFailure raises the count, which marks the
			// case as failed below.
			RecordFailure(test.name.c_str(), 0, std::string("unexpected exception: ") + error.what());
		}
		bool ok = FailureCount() == before;
		failed_cases += ok ? 0 : 1;
		std::cout << (ok ? "[ ok ] " : "[FAIL] ") << test.name << "\n";
	}
	// At most one failure is added per case, so this unsigned subtraction cannot wrap below zero.
	std::cout << (Registry().size() - failed_cases) << " passed, " << failed_cases << " failed\n";
	// An empty registry also returns 0, after printing "0 passed, 0 failed".
	return failed_cases == 0 ? 0 : 1;
}

} // namespace vesk::testing

// The ## operator pastes its operands unexpanded, so the outer macro is needed to expand its
// arguments first.
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)
// The function is declared first because the registrar needs its address, and the last line is
// left open for the braces that follow the macro. The name must be a plain identifier, unique
// within its source file; TEST(Foo) creates Foo and registrar_Foo.
#define TEST(name)                                                                                                     \
	static void name();                                                                                                \
	static ::vesk::testing::Registrar VESK_CONCAT(registrar_, name)(#name, name);                                      \
	static void name()

// The do/while (0) wrapper makes the macro one statement, so it works with a semicolon in an
// unbraced if/else.
#define CHECK(condition)                                                                                               \
	do {                                                                                                               \
		if (!(condition)) {                                                                                            \
			::vesk::testing::RecordFailure(__FILE__, __LINE__, #condition);                                            \
		}                                                                                                              \
	} while (0)

// Each argument is evaluated once into a local, so side effects happen once and the message shows
// the very values compared. Both types need == and <<. Since auto turns a string literal into a
// pointer, one side must be a std::string for text to be compared.
#define CHECK_EQ(actual, expected)                                                                                     \
	do {                                                                                                               \
		auto vesk_actual = (actual);                                                                                   \
		auto vesk_expected = (expected);                                                                               \
		if (!(vesk_actual == vesk_expected)) {                                                                         \
			std::ostringstream vesk_message;                                                                           \
			vesk_message << #actual << " == " << #expected << " (got '" << vesk_actual << "', expected '"              \
			             << vesk_expected << "')";                                                                     \
			::vesk::testing::RecordFailure(__FILE__, __LINE__, vesk_message.str());                                    \
		}                                                                                                              \
	} while (0)

// Checks that `statement` throws `exception_type` whose message contains `fragment`.
#define CHECK_THROWS_WITH(statement, exception_type, fragment)                                                         \
	do {                                                                                                               \
		try {                                                                                                          \
			statement;                                                                                                 \
			::vesk::testing::RecordFailure(__FILE__, __LINE__, #statement " did not throw");                           \
		} catch (const exception_type &vesk_error) {                                                                   \
			if (std::string(vesk_error.what()).find(fragment) == std::string::npos) {                                  \
				::vesk::testing::RecordFailure(__FILE__, __LINE__,                                                     \
				                               std::string("message '") + vesk_error.what() + "' lacks '" +            \
				                                   (fragment) + "'");                                                  \
			}                                                                                                          \
		}                                                                                                              \
	} while (0)

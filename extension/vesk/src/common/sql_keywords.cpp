/*
 * Keeps one process-wide set of lower-cased words behind a mutex: RememberKeywords adds to it, and
 * IsKeyword lower-cases a name and looks it up, finding nothing until words have been added.
 */
#include "common/sql_keywords.hpp"

#include <cctype>
#include <mutex>
#include <set>

namespace vesk::sql {
namespace {

std::mutex &KeywordsMutex() {
	static std::mutex mutex;
	return mutex;
}

// Read or change this only while holding KeywordsMutex.
std::set<std::string, std::less<>> &Keywords() {
	static std::set<std::string, std::less<>> words;
	return words;
}

std::string Lower(std::string_view text) {
	std::string out(text);
	for (char &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

} // namespace

void RememberKeywords(const std::vector<std::string> &words) {
	std::lock_guard<std::mutex> lock(KeywordsMutex());
	for (const auto &word : words) {
		Keywords().insert(Lower(word));
	}
}

bool IsKeyword(std::string_view name) {
	std::lock_guard<std::mutex> lock(KeywordsMutex());
	return Keywords().count(Lower(name)) != 0;
}

} // namespace vesk::sql

// The store of solutions kept for a write-back: a token finds its solution until it is released, the
// oldest is dropped once more than kMostKept are kept, and a solution's columns and constraint instances
// are found by name in the solve's order.
#include "solver/kept_solutions.hpp"
#include "test_harness.hpp"

#include <memory>
#include <vector>

using namespace vesk::solver;

namespace {

std::shared_ptr<KeptSolution> Solution(const std::string &variable) {
	auto solution = std::make_shared<KeptSolution>();
	solution->columns = {Column {variable, "1"}, Column {"other", "1"}, Column {variable, "2"}};
	solution->solutions = {{1.0, 2.0, 3.0}};
	solution->constraint_names = {"cap", "need", "cap"};
	solution->constraint_keys = {"a", "a", "b"};
	return solution;
}

} // namespace

TEST(TokenFindsItsSolutionUntilReleased) {
	KeptSolutions store;
	uint64_t first = store.Keep(Solution("x"));
	uint64_t second = store.Keep(Solution("y"));
	CHECK(first != second);
	CHECK(store.Find(first) != nullptr && store.Find(first)->columns[0].variable == "x");
	CHECK(store.Find(second) != nullptr && store.Find(second)->columns[0].variable == "y");
	store.Release(first);
	CHECK(store.Find(first) == nullptr);
	CHECK(store.Find(second) != nullptr);
	store.Release(first); // twice is harmless
	CHECK(store.Find(0) == nullptr && store.Find(second + 100) == nullptr);
}

TEST(OldestIsDroppedPastTheLimit) {
	KeptSolutions store;
	std::vector<uint64_t> tokens;
	for (size_t i = 0; i < KeptSolutions::kMostKept + 3; i++) {
		tokens.push_back(store.Keep(Solution("x")));
	}
	for (size_t i = 0; i < tokens.size(); i++) {
		const bool kept = i >= 3;
		CHECK((store.Find(tokens[i]) != nullptr) == kept);
	}
	// A token is never handed out twice, not even after releases.
	store.Release(tokens.back());
	CHECK(store.Keep(Solution("x")) > tokens.back());
}

TEST(ColumnsAndInstancesByName) {
	auto solution = Solution("x");
	CHECK((solution->ColumnsOf("x") == std::vector<size_t> {0, 2}));
	CHECK((solution->ColumnsOf("other") == std::vector<size_t> {1}));
	CHECK(solution->ColumnsOf("missing").empty());
	CHECK((solution->InstancesOf("cap") == std::vector<size_t> {0, 2}));
	CHECK((solution->InstancesOf("need") == std::vector<size_t> {1}));
}

int main() {
	return vesk::testing::RunAll();
}

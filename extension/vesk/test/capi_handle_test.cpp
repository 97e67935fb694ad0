// The one owner of C API handles: moving transfers ownership, and each handle is destroyed once.
#include "capi/handle.hpp"
#include "test_harness.hpp"

#include <map>

namespace {

struct Thing {
	int id;
};

// The counts live for the whole process, so a test calls clear() before it relies on them. Reading
// an id through operator[] inserts it with count 0, which also changes size().
std::map<int, int> &Destroyed() {
	static std::map<int, int> counts;
	return counts;
}

struct DestroyThing {
	// The id must be counted before the delete, while the Thing still exists. The parameter is a
	// pointer to the slot, so the slot can be nulled afterwards.
	void operator()(Thing **thing) const {
		Destroyed()[(*thing)->id]++;
		delete *thing;
		*thing = nullptr;
	}
};

using ThingHandle = vesk::capi::Handle<Thing *, DestroyThing>;

} // namespace

TEST(EachHandleIsDestroyedExactlyOnceAcrossMoves) {
	Destroyed().clear();
	{
		ThingHandle first(new Thing {1});
		ThingHandle moved(std::move(first));
		CHECK(!first);
		CHECK(static_cast<bool>(moved));
		ThingHandle assigned(new Thing {2});
		assigned = std::move(moved); // destroys 2, takes 1
		CHECK_EQ(Destroyed()[2], 1);
		CHECK_EQ(assigned.get()->id, 1);
		ThingHandle empty;
		CHECK(!empty);
	}
	CHECK_EQ(Destroyed()[1], 1);
	CHECK_EQ(Destroyed()[2], 1);
	// A third entry here would mean some Thing other than 1 and 2 had been counted.
	CHECK_EQ(Destroyed().size(), 2u);
}

TEST(OutDestroysTheOldHandleBeforeANewOneIsWritten) {
	Destroyed().clear();
	ThingHandle handle(new Thing {3});
	*handle.Out() = new Thing {4};
	CHECK_EQ(Destroyed()[3], 1);
	CHECK_EQ(handle.get()->id, 4);
}

int main() {
	return vesk::testing::RunAll();
}

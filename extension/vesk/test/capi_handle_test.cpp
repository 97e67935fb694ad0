// The one owner of C API handles: moving transfers ownership, and each handle is destroyed once.
#include "capi/handle.hpp"
#include "test_harness.hpp"

#include <map>

namespace {

struct Thing {
	int id;
};

std::map<int, int> &destroyed() {
	static std::map<int, int> counts;
	return counts;
}

struct DestroyThing {
	void operator()(Thing **thing) const {
		destroyed()[(*thing)->id]++;
		delete *thing;
		*thing = nullptr;
	}
};

using ThingHandle = vesk::capi::Handle<Thing *, DestroyThing>;

} // namespace

TEST(each_handle_is_destroyed_exactly_once_across_moves) {
	destroyed().clear();
	{
		ThingHandle first(new Thing {1});
		ThingHandle moved(std::move(first));
		CHECK(!first);
		CHECK(static_cast<bool>(moved));
		ThingHandle assigned(new Thing {2});
		assigned = std::move(moved); // destroys 2, takes 1
		CHECK_EQ(destroyed()[2], 1);
		CHECK_EQ(assigned.get()->id, 1);
		ThingHandle empty;
		CHECK(!empty);
	}
	CHECK_EQ(destroyed()[1], 1);
	CHECK_EQ(destroyed()[2], 1);
	CHECK_EQ(destroyed().size(), 2u);
}

TEST(out_destroys_the_old_handle_before_a_new_one_is_written) {
	destroyed().clear();
	ThingHandle handle(new Thing {3});
	*handle.out() = new Thing {4};
	CHECK_EQ(destroyed()[3], 1);
	CHECK_EQ(handle.get()->id, 4);
}

int main() {
	return vesk::testing::run_all();
}

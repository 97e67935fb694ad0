// One move-only owner for every handle the C API hands back for us to destroy.
// `Destroy` is a function object taking a pointer to the handle (the C API's destroy calls take
// `T *` and null the handle). Kept free of DuckDB includes so its unit test needs no DuckDB.
#pragma once

#include <utility>

namespace vesk::capi {

template <class T, class Destroy>
class Handle {
public:
	Handle() = default;
	explicit Handle(T handle) : handle_(handle) {
	}
	~Handle() {
		reset();
	}
	Handle(const Handle &) = delete;
	Handle &operator=(const Handle &) = delete;
	Handle(Handle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {
	}
	Handle &operator=(Handle &&other) noexcept {
		if (this != &other) {
			reset();
			handle_ = std::exchange(other.handle_, nullptr);
		}
		return *this;
	}

	T get() const {
		return handle_;
	}
	explicit operator bool() const {
		return handle_ != nullptr;
	}
	// For C calls that write a new handle through a pointer; destroys the current one first.
	T *Out() {
		reset();
		return &handle_;
	}

private:
	void reset() {
		if (handle_) {
			Destroy()(&handle_);
			handle_ = nullptr;
		}
	}

	T handle_ = nullptr;
};

} // namespace vesk::capi

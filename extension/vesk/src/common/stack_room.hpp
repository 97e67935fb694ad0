// How much of the calling thread's stack is left, so that deep recursive walks (parsing and
// compiling nested ASTs) can refuse input before they overflow the stack of whatever thread
// DuckDB runs them on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace vesk {

#if defined(__SANITIZE_ADDRESS__)
#define VESK_STACK_HUNGRY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_STACK_HUNGRY 1
#endif
#endif

#ifdef VESK_STACK_HUNGRY
// Sanitized builds keep far larger frames.
constexpr size_t STACK_PER_NODE_LEVEL = 24 * 1024;
#else
// A nested node costs the compiler's recursion under 2 KB; twice that is kept per level.
constexpr size_t STACK_PER_NODE_LEVEL = 4 * 1024;
#endif
// Stack kept free below the deepest walk, for DuckDB's own work and error unwinding.
constexpr size_t STACK_RESERVE = 128 * 1024;

namespace detail {

// The lowest usable address of the calling thread's stack, or 0 when the platform cannot tell.
inline uintptr_t StackLowEnd() {
#if defined(__APPLE__)
	pthread_t self = pthread_self();
	auto top = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
	return top - pthread_get_stacksize_np(self);
#elif defined(__linux__)
	pthread_attr_t attributes;
	if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
		return 0;
	}
	void *low = nullptr;
	size_t size = 0;
	int failed = pthread_attr_getstack(&attributes, &low, &size);
	pthread_attr_destroy(&attributes);
	return failed != 0 ? 0 : reinterpret_cast<uintptr_t>(low);
#elif defined(_WIN32)
	ULONG_PTR low = 0;
	ULONG_PTR high = 0;
	GetCurrentThreadStackLimits(&low, &high);
	return static_cast<uintptr_t>(low);
#else
	return 0;
#endif
}

} // namespace detail

// Bytes of stack left below the caller's frame; the maximum size_t when the platform cannot tell.
inline size_t StackRoom() {
	thread_local const uintptr_t low = detail::StackLowEnd();
	if (low == 0) {
		return std::numeric_limits<size_t>::max();
	}
	char here = 0;
	auto position = reinterpret_cast<uintptr_t>(&here);
	return position > low ? position - low : 0;
}

// Whether the stack still has room for the reserve that a deep walk must leave free.
inline bool StackNearlyFull() {
	return StackRoom() < STACK_RESERVE;
}

} // namespace vesk

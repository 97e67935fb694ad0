// How much memory this process may hope to hold, against which a size taken from a caller is checked
// before anything of that size is allocated.
#pragma once

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

namespace vesk {

// Bytes this process may still hope to hold: the machine's memory, or the address-space cap when lower.
inline double MemoryCeiling() {
	double ceiling = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
	struct rlimit limit {};
	if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
		ceiling = std::min(ceiling, static_cast<double>(limit.rlim_cur));
	}
	return ceiling;
}

} // namespace vesk

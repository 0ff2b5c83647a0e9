#pragma once
// A failing runtime build on demand, for the tests of the build's retry.

#include "runtime.h"

namespace tomekeep_ffi {

// The next `n` builds throw before starting any thread.
void fail_next_runtime_builds(int n);

}  // namespace tomekeep_ffi

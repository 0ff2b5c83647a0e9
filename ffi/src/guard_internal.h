#pragma once
// The guard's fault point, which tests arm to throw inside a guarded body.

#include "guard.h"

namespace tomekeep_ffi {

// Called at the start of every guarded body with the export's name; it may throw to
// simulate an internal fault. Null: nothing is called.
using FaultHook = void (*)(const char* export_name);
void set_fault_hook(FaultHook hook);

}  // namespace tomekeep_ffi

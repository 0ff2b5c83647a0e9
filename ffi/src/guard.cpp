/*
 * The fault hook lives in an atomic, so a hook set on one thread reaches exports on any thread.
 */
#include "guard.h"
#include "guard_internal.h"

namespace tomekeep_ffi {

namespace {
std::atomic<FaultHook> g_fault_hook{nullptr};
}

void set_fault_hook(FaultHook hook) { g_fault_hook.store(hook); }

void fault_point(const char* export_name) {
    if (const FaultHook hook = g_fault_hook.load()) hook(export_name);
}

}  // namespace tomekeep_ffi

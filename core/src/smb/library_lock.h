#pragma once
// libsmbclient 4.17 keeps process-global state and is not safe to enter from two threads at
// once, even with one context per thread (it aborts with "talloc: access after free"), and
// Debian's build does not export smbc_thread_posix. So every libsmbclient call, context
// creation and freeing included, is made while holding this one lock, for that call only:
// never across a pause, never together with the pool lock or a diagnostics record's mutex.

#include <mutex>

namespace tomekeep_core::smb {

std::unique_lock<std::mutex> lock_library();

}  // namespace tomekeep_core::smb

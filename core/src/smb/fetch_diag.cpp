/*
 * Copies only the chunk counters from a shared download record, so progress stays readable after
 * abandoning.
 */
#include "smb/fetch_diag.h"

namespace tomekeep_core::smb {

void snapshot_chunks(const SharedFetchDiag* shared, SmbFetchDiag& out) {
    if (shared == nullptr) return;
    if (const auto copy = shared->snapshot()) {
        out.chunks_done = copy->chunks_done;
        out.chunks_total = copy->chunks_total;
    }
}

}  // namespace tomekeep_core::smb

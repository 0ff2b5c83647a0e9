/*
 * Reads a whole file of the connected share. It opens the file under the library lock while noting
 * new sockets, reads its size with fstat, then reads it in chunks, each under its own lock. Only
 * the library call is timed, and any chunk that reaches the limit fails the read. Progress
 * counters go to the optional shared record after each chunk and once more after a successful
 * close. A stop request is honoured between chunks. Failures after the open leave the handle open
 * for free_client to take along.
 */
#include "smb/chunked_read.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <libsmbclient.h>

#include "smb/backend.h"
#include "smb/backend_internal.h"
#include "smb/library_lock.h"

namespace tomekeep_core::smb {

// For example chunk 3 of 5 of a 4500000-byte file gives "chunk read timed out after 10s (chunk
// 3/5, 4500000 bytes)".
std::string chunk_timeout_text(std::uint64_t chunk_no, std::uint64_t chunks_total,
                               std::uint64_t size) {
    return "chunk read timed out after " + std::to_string(kChunkTimeLimit.count()) + "s (chunk " +
           std::to_string(chunk_no) + "/" + std::to_string(chunks_total) + ", " +
           std::to_string(size) + " bytes)";
}

SmbTextResult<Bytes> SmbNetBackend::read_file_shared_progress(const std::string& path,
                                                              SharedFetchDiag* progress,
                                                              std::stop_token stop) {
    if (!share_) return std::unexpected(std::string(kNotConnected));
    auto where = target(*share_, path);
    if (!where) return std::unexpected(std::move(where.error()));
    SMBCCTX* context = ensure_client();
    if (context == nullptr) return std::unexpected(smb_err(errno, "connect"));

    SMBCFILE* file = nullptr;
    struct stat info {};
    int failure = 0;
    {
        auto lock = lock_library();
        const auto before = open_smb_sockets();
        file = smbc_getFunctionOpen(context)(context, where->url.c_str(), O_RDONLY, 0);
        // errno is saved before note_new_sockets, whose scan may overwrite it.
        if (file == nullptr) failure = errno;
        note_new_sockets(before);
    }
    if (file == nullptr) return std::unexpected(smb_err(failure, "open"));
    {
        auto lock = lock_library();
        if (smbc_getFunctionFstat(context)(context, file, &info) != 0) failure = errno;
    }
    // A handle whose read or size query failed is left open on purpose: closing it on a
    // dead link blocks for the library's whole time-out. The session is not reused after a
    // failure, and freeing it takes the handle along.
    if (failure != 0) return std::unexpected(smb_err(failure, "open"));
    // A directory or other non-regular entry opens without failing, so it is closed here and
    // refused.
    if (!S_ISREG(info.st_mode)) {
        auto lock = lock_library();
        smbc_getFunctionClose(context)(context, file);
        return std::unexpected(std::string("not a file"));
    }

    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Rounds up: 2621440 bytes give 2 full chunks plus 1 partial, so 3. An empty file gives 0 and
    // skips the loop.
    const std::uint64_t chunks_total = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
    std::uint64_t offset = 0;
    std::uint64_t chunks_done = 0;
    Bytes data;
    // Caps the up-front allocation at 256 MiB; larger files let the vector grow past it while
    // reading.
    data.reserve(std::min(size, kReserveCap));
    auto record_chunks = [&] {
        note(progress, [&](SmbFetchDiag& d) {
            d.chunks_done = chunks_done;
            d.chunks_total = chunks_total;
        });
    };

    while (offset < size) {
        // The handle stays open, as after a failure: an abandoned session is never reused.
        if (stop.stop_requested()) return std::unexpected(std::string(kAbandoned));
        // Full chunks are 1 MiB, and the last one holds only what is left of the size.
        Bytes chunk(std::min(size - offset, kChunkSize));
        ssize_t got = 0;
        std::chrono::steady_clock::duration took{};
        {
            auto lock = lock_library();
            // Timed from here: waiting for another thread's call is not this chunk's time.
            const auto start = std::chrono::steady_clock::now();
            got = smbc_getFunctionRead(context)(context, file, chunk.data(), chunk.size());
            failure = got < 0 ? errno : 0;
            took = std::chrono::steady_clock::now() - start;
        }
        // A read that returned data still fails when it took the limit or longer. Both cases are
        // reported as a time-out of chunk chunks_done + 1.
        if ((got < 0 && failure == ETIMEDOUT) || took >= kChunkTimeLimit) {
            return std::unexpected(chunk_timeout_text(chunks_done + 1, chunks_total, size));
        }
        if (got < 0) return std::unexpected(smb_err(failure, "read"));
        // A zero-byte read before the size is reached ends the loop. The shorter data is then
        // returned as it is.
        if (got == 0) break;
        // Only the bytes read are kept. A short read does not end the loop, so chunks_done can
        // pass chunks_total.
        data.insert(data.end(), chunk.begin(), chunk.begin() + got);
        offset += static_cast<std::uint64_t>(got);
        ++chunks_done;
        record_chunks();
    }

    int closed = 0;
    {
        auto lock = lock_library();
        closed = smbc_getFunctionClose(context)(context, file);
        failure = closed != 0 ? errno : 0;
    }
    if (closed != 0) return std::unexpected(smb_err(failure, "close"));
    // Recorded once more so that an empty file still reports 0/0 after a successful close.
    record_chunks();
    return data;
}

}  // namespace tomekeep_core::smb

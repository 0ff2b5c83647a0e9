#pragma once
// Whole-file reads: SmbNetBackend::read_file_shared_progress (declared in backend.h) opens
// one file of the connected share, reads it in chunks of kChunkSize, each under
// kChunkTimeLimit, closes it and returns its bytes.
//
// Failure texts: "not connected: connect_share first", "bad UNC {}: {}", "not a file",
// "chunk read timed out after 10s (chunk {}/{}, {} bytes)" (chunks_done + 1, chunks_total,
// whole size), kAbandoned when stopped between chunks, or the library's failure as smb_err
// renders it.

#include <chrono>
#include <cstdint>
#include <string>

namespace tomekeep_core::smb {

inline constexpr std::uint64_t kChunkSize = 1'048'576;
inline constexpr std::uint64_t kReserveCap = 268'435'456;
inline constexpr std::chrono::seconds kChunkTimeLimit{10};

std::string chunk_timeout_text(std::uint64_t chunk_no, std::uint64_t chunks_total,
                               std::uint64_t size);

}  // namespace tomekeep_core::smb

#pragma once

// What both sides agree on about folder archives beyond the ZIP records:
// the marker that tells a folder's archive from a ZIP file sent as a file,
// the key an unchanged folder resumes by, and the bounds of what an archive
// may hold.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/files/resume_key.hpp"
#include "core/files/zip_records.hpp"

namespace tavro {

// The most entries a folder archive may hold, the longest entry name in
// bytes, and the most bytes its central directory may take: what a receiver
// holds in memory while it checks an archive. A sender refuses a folder
// beyond them before sending anything.
inline constexpr std::size_t folder_max_entries = 250'000;
inline constexpr std::size_t folder_max_name_bytes = 4'096;
inline constexpr std::uint64_t folder_max_directory_bytes = 64ull << 20;

// The archive comment of a folder's archive: "tavro-folder:" and the
// offer's resume key in lower-case hex. A receiver unpacks an archive whose
// end record carries exactly this comment for the key it was offered under;
// a ZIP file sent as a file (its key made from its own name, size and time)
// never does, so it arrives as the file it is.
std::string folder_archive_comment(const ResumeKey& key);

// The key a folder's archive is offered under: BLAKE3 key derivation over
// the archive's name and, in archive order, each member's name, kind, size
// and modification time. The same unchanged folder gives the same key and
// the same bytes; any change to the listing gives a new key.
ResumeKey folder_resume_key(std::string_view archive_name, std::span<const ZipMember> members);

}  // namespace tavro

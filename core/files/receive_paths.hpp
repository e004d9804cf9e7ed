#pragma once

// Where incoming files live inside the receive folder.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/peer_id.hpp"
#include "core/files/resume_key.hpp"

namespace tavro {

// The most an offer flagged as a clipboard picture may carry (50 MiB): a
// receiver refuses more, so clipboard sync sends no larger picture.
inline constexpr std::uint64_t max_clipboard_picture_bytes = 52'428'800;

// "<receive>/.tavro-partial": one partial file per unfinished transfer.
std::filesystem::path partial_folder(const std::filesystem::path& receive_folder);

// "<receive>/.tavro-partial/<first 16 bytes of the key>-<first 5 bytes of the
// sender>.part" in lower-case hex: the same file from the same sender finds
// its earlier partial copy; another sender never shares it.
std::filesystem::path partial_file_path(const std::filesystem::path& receive_folder,
                                        const ResumeKey& resume_key, const PeerId& sender);

// "<receive>/.tavro-clipboard": where clipboard pictures end up.
std::filesystem::path clipboard_folder(const std::filesystem::path& receive_folder);

// The folder a verified file is moved into: the clipboard folder for
// clipboard pictures, else the receive folder itself.
std::filesystem::path destination_folder(const std::filesystem::path& receive_folder, bool clipboard);

// Whether an offer of `size` bytes is within its limit: clipboard pictures at
// most max_clipboard_picture_bytes, other files any size.
bool offer_size_allowed(std::uint64_t size, bool clipboard);

}  // namespace tavro

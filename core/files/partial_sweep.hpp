#pragma once

// Unfinished incoming files do not live for ever. A partial file waits in
// the partial folder for its file to be offered again; one nobody has
// touched for a week will not be, and one that holds nothing never saved
// anything. Blocks; run on a blocking worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavro {

// How long a partial file may stay untouched before it is removed.
inline constexpr std::chrono::hours partial_file_lifetime{24 * 7};

struct RemovedPartial {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string why;  // "untouched for 7 days", "empty", "an unpack cut short"
};

// Removes from the partial folder of `receive_folder` every partial file
// last written `lifetime` or more before `now`. With `at_start` (no
// transfer runs yet) also every empty partial file and every staging folder
// an unpack left behind. Removes the partial folder when that empties it.
// Errors leave the entry in place. Returns what it removed.
std::vector<RemovedPartial> sweep_partial_files(const std::filesystem::path& receive_folder,
                                                std::filesystem::file_time_type now, bool at_start,
                                                std::chrono::hours lifetime = partial_file_lifetime);

struct WaitingPartials {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// The partial files waiting in the partial folder of `receive_folder` for
// their file to be offered again, and the bytes they hold.
WaitingPartials waiting_partial_files(const std::filesystem::path& receive_folder);

// Removes the waiting partial files the user asked to clear: those not
// written for `quiet` before `now` (a running receive writes all the time,
// and one that stalls ends within the node's idle limit, so none of them is
// in use), and what unpacks left. Returns what it removed.
std::vector<RemovedPartial> clear_partial_files(const std::filesystem::path& receive_folder,
                                                std::filesystem::file_time_type now, std::chrono::seconds quiet);

// Removes, in the system temporary folder `temp_root`, the "tavro-zip-<uuid>"
// folders that earlier versions packed folders into and never removed: only
// folders (not links) owned by this user. Returns what it removed.
std::vector<std::filesystem::path> sweep_old_folder_archives(const std::filesystem::path& temp_root);

}  // namespace tavro

#include "core/files/received_folder.hpp"

#include <system_error>

#include "core/files/file_storage.hpp"
#include "core/files/folder_unpack.hpp"
#include "core/files/free_space.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

Result<PlacedArchive> keep(const fs::path& partial, const fs::path& receive_folder, const std::string& safe_name,
                           std::optional<std::string> because) {
  auto stored = store_received_file(partial, receive_folder, safe_name);
  if (!stored) return std::unexpected(stored.error());
  return PlacedArchive{*stored, false, std::move(because)};
}

}  // namespace

Result<PlacedArchive> place_folder_archive(const fs::path& partial, const fs::path& receive_folder,
                                           const std::string& safe_name, bool keep_archive) {
  auto plan = read_unpack_plan(partial);
  if (!plan) {
    Error refused = plan.error().wrapped("cannot unpack " + safe_name);
    refused.kind = FailureKind::refused;
    return std::unexpected(refused);
  }
  if (keep_archive) return keep(partial, receive_folder, safe_name, std::nullopt);
  auto space = space_of(receive_folder);
  if (space && plan->bytes > usable_space(*space))
    return keep(partial, receive_folder, safe_name, "no room to unpack it");

  fs::path staging = partial;
  staging.replace_extension(".unpack");
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // a leftover of an unpack cut short
  auto unpacked = unpack_folder(partial, *plan, staging, receive_folder);
  if (!unpacked) {
    if (unpacked.error().code == ErrorCode::StorageError)
      return keep(partial, receive_folder, safe_name, "unpacking failed: " + unpacked.error().cause->text());
    Error refused = unpacked.error().wrapped("cannot unpack " + safe_name);
    refused.kind = FailureKind::refused;
    return std::unexpected(refused);
  }
  fs::remove(partial, ignored);
  return PlacedArchive{*unpacked, true, std::nullopt};
}

}  // namespace tavro

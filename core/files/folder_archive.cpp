#include "core/files/folder_archive.hpp"
#include "core/base/path_text.hpp"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <zlib.h>

#include "core/base/posix_compat.hpp"
#include "core/base/utf8_lossy.hpp"
#include "core/files/file_source.hpp"
#include "core/files/folder_format.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

struct Lister {
  FolderArchive& archive;
  fs::path folder;
  std::uint64_t member_limit;
  std::uint64_t directory_bytes = 0;
};

Result<std::uint32_t> modified_of(const fs::directory_entry& entry) {
  std::error_code ec;
  auto time = entry.last_write_time(ec);
  if (ec) return std::unexpected(os_error("cannot read " + utf8_from_path(entry.path()), ec.value()));
  auto since_1970 =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(time).time_since_epoch());
  return zip_time(since_1970.count());
}

Result<void> add_member(Lister& l, const fs::directory_entry& entry, std::string name, bool folder) {
  if (name.size() > folder_max_name_bytes) return fail(name + ": name too long for the archive");
  if (l.archive.members.size() >= folder_max_entries)
    return fail(utf8_from_path(l.folder) + " holds more than " + std::to_string(folder_max_entries) + " entries");
  ZipMember m;
  m.name = std::move(name);
  m.folder = folder;
  auto modified = modified_of(entry);
  if (!modified) return std::unexpected(modified.error());
  m.modified = *modified;
  if (!folder) {
    std::error_code ec;
    m.size = entry.file_size(ec);
    if (ec) return std::unexpected(os_error("cannot read " + utf8_from_path(entry.path()), ec.value()));
    if (m.size >= l.member_limit) return fail(m.name + " is too large for the archive");
  }
  l.directory_bytes += zip_central_header_fixed + m.name.size() + zip_timestamp_extra_size;
  if (l.directory_bytes > folder_max_directory_bytes)
    return fail(utf8_from_path(l.folder) + " holds more entries than an archive may list");
  l.archive.members.push_back(std::move(m));
  l.archive.sources.push_back(entry.path());
  return {};
}

Result<std::vector<fs::directory_entry>> sorted_children(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
  if (ec) return std::unexpected(os_error("cannot list " + utf8_from_path(folder), ec.value()));
  // Byte order of the names: std::string compares as unsigned char.
  std::ranges::sort(children, {}, [](const auto& e) { return e.path().filename().native(); });
  return children;
}

Result<void> list_folder(Lister& l, const fs::directory_entry& folder, const std::string& prefix) {
  if (auto added = add_member(l, folder, prefix + "/", true); !added) return added;
  auto children = sorted_children(folder.path());
  if (!children) return std::unexpected(children.error());
  for (const auto& child : *children) {
    std::string name = prefix + "/" + utf8_lossy(child.path().filename().native());
    std::error_code ec;
    auto status = child.symlink_status(ec);
    if (ec) return std::unexpected(os_error("cannot read " + utf8_from_path(child.path()), ec.value()));
    // Links, sockets, named pipes and devices hold no content of the
    // folder's own: they are left out.
    if (fs::is_directory(status)) {
      if (auto listed = list_folder(l, child, name); !listed) return listed;
    } else if (fs::is_regular_file(status)) {
      if (auto added = add_member(l, child, std::move(name), false); !added) return added;
    }
  }
  return {};
}

// The record bytes that come before member `i`'s data (its local header), or
// after the last member (the directory).
void load_pending(FolderArchive& a, std::vector<std::uint8_t> bytes) {
  a.pending = std::move(bytes);
  a.pending_at = 0;
}

// Opens member `i`'s file for its data, or moves past a folder.
Result<void> start_member(FolderArchive& a) {
  const ZipMember& m = a.members[a.member];
  load_pending(a, zip_local_header(m));
  a.in_data = false;
  if (m.folder) return {};
  const fs::path& path = a.sources[a.member];
  // O_NOFOLLOW: a file swapped for a link after listing is not followed.
  // O_NONBLOCK: a named pipe put in its place yields nothing instead of
  // blocking, and so fails as a file that shrank.
  a.file = FileHandle(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (a.file.fd < 0) return std::unexpected(os_error("cannot open " + utf8_from_path(path), errno));
  a.data_left = m.size;
  a.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  return {};
}

// Moves on once the pending bytes are out: into the data, to the
// descriptor, to the next member or to the directory.
Result<void> advance(FolderArchive& a) {
  if (a.member >= a.members.size()) return {};  // the directory was the last
  ZipMember& m = a.members[a.member];
  if (!m.folder && !a.in_data) {
    a.in_data = true;
    return {};
  }
  if (!m.folder && a.data_left == 0 && a.file.fd >= 0) {
    a.file = FileHandle{};
    m.crc = a.crc;
    load_pending(a, zip_data_descriptor(m));
    return {};
  }
  ++a.member;
  if (a.member < a.members.size()) return start_member(a);
  load_pending(a, zip_directory(a.members, a.position, a.comment));
  return {};
}

}  // namespace

std::string archive_root_name(const fs::path& folder) { return file_name_text(folder).value_or("Folder"); }

Result<FolderArchive> list_folder_archive(const fs::path& folder, std::uint64_t member_limit) {
  FolderArchive archive;
  const std::string root = archive_root_name(folder);
  archive.name = root + ".zip";
  std::error_code ec;
  fs::directory_entry top(folder, ec);
  if (ec) return std::unexpected(os_error("cannot read " + utf8_from_path(folder), ec.value()));
  Lister lister{archive, folder, std::min(member_limit, zip_member_limit)};
  if (auto listed = list_folder(lister, top, root); !listed) return std::unexpected(listed.error());

  std::uint64_t offset = 0;
  for (ZipMember& m : archive.members) {
    m.offset = offset;
    offset += zip_member_span(m);
  }
  archive.resume_key = folder_resume_key(archive.name, archive.members);
  archive.comment = folder_archive_comment(archive.resume_key);
  archive.size = offset + zip_directory_size(archive.members, offset, archive.comment);
  if (auto started = start_member(archive); !started) return std::unexpected(started.error());
  return archive;
}

Result<std::size_t> read_folder_archive(FolderArchive& a, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size() && a.position < a.size) {
    auto room = buffer.subspan(filled);
    std::size_t n = 0;
    if (a.pending_at < a.pending.size()) {
      n = std::min(room.size(), a.pending.size() - a.pending_at);
      std::memcpy(room.data(), a.pending.data() + a.pending_at, n);
      a.pending_at += n;
    } else if (a.in_data && a.data_left > 0) {
      auto want = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), a.data_left)));
      auto got = read_some(a.file, want);
      const fs::path& path = a.sources[a.member];
      if (!got) return fail("cannot read " + utf8_from_path(path), got.error());
      if (*got == 0) return fail(utf8_from_path(path) + " shrank while sending");
      n = *got;
      a.crc = static_cast<std::uint32_t>(crc32(a.crc, want.data(), static_cast<uInt>(n)));
      a.data_left -= n;
    } else {
      if (auto moved = advance(a); !moved) return std::unexpected(moved.error());
      continue;
    }
    filled += n;
    a.position += n;
  }
  return filled;
}

}  // namespace tavro

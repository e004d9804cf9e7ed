#include "core/files/folder_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ranges>
#include <unordered_map>

#include <zlib.h>

#include "core/base/little_endian.hpp"
#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/base/wire.hpp"
#include "core/files/file_handle.hpp"
#include "core/files/folder_format.hpp"
#include "core/files/safe_name.hpp"
#include "core/files/storage_error.hpp"
#include "core/files/unique_name.hpp"

namespace tavro {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t u32_max = 0xFFFF'FFFF;
constexpr std::uint16_t allowed_flags = zip_flag_descriptor | zip_flag_utf8;
constexpr std::uint32_t mode_link = 0120000;
constexpr std::uint32_t dos_folder_bit = 0x10;
constexpr std::uint32_t dos_reparse_point_bit = 0x400;  // a Windows link or junction
constexpr std::uint8_t host_unix = 3;
constexpr std::size_t copy_buffer_size = 1 << 20;

Result<void> read_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(os_error("cannot seek", errno));
  while (!out.empty()) {
    auto n = read_some(file, out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("the archive ends early");
    out = out.subspan(*n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_bytes_at(const FileHandle& file, std::uint64_t offset, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  if (auto r = read_at(file, offset, out); !r) return std::unexpected(r.error());
  return out;
}

std::uint64_t get_le64(std::span<const std::uint8_t> b, std::size_t at) {
  return get_le32(b, at) | (std::uint64_t{get_le32(b, at + 4)} << 32);
}

Result<std::uint64_t> file_size_of(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error("cannot read the archive", errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Where the directory is, from the end record and, when its fields are
// full, the ZIP64 end record that must then sit right before it.
struct DirectoryPlace {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint64_t end = 0;  // where the records after the directory begin
};

Result<DirectoryPlace> find_directory(const FileHandle& file, std::uint64_t archive_size, std::size_t comment_size) {
  const std::uint64_t tail = zip_end_record_size + comment_size;
  if (archive_size < tail) return fail("no end record");
  const std::uint64_t end_at = archive_size - tail;
  auto end = read_bytes_at(file, end_at, zip_end_record_size);
  if (!end) return std::unexpected(end.error());
  if (get_le32(*end, 0) != zip_end_record_signature || get_le16(*end, 20) != comment_size) return fail("no end record");
  if (get_le16(*end, 4) != 0 || get_le16(*end, 6) != 0) return fail("a multi-part archive");
  DirectoryPlace place{get_le32(*end, 16), get_le32(*end, 12), get_le16(*end, 10), end_at};
  const bool full = place.count == 0xFFFF || place.size == u32_max || place.offset == u32_max;
  if (full) {
    const std::uint64_t records = zip64_end_record_size + zip64_locator_size;
    if (end_at < records) return fail("no ZIP64 end record");
    auto zip64 = read_bytes_at(file, end_at - records, records);
    if (!zip64) return std::unexpected(zip64.error());
    std::span<const std::uint8_t> r(*zip64);
    if (get_le32(r, 0) != zip64_end_record_signature || get_le32(r, zip64_end_record_size) != zip64_locator_signature ||
        get_le64(r, zip64_end_record_size + 8) != end_at - records)
      return fail("no ZIP64 end record");
    place = {get_le64(r, 48), get_le64(r, 40), get_le64(r, 32), end_at - records};
  }
  if (place.count > folder_max_entries)
    return fail("it holds more than " + std::to_string(folder_max_entries) + " entries");
  if (place.size > folder_max_directory_bytes) return fail("its directory is larger than a folder's may be");
  if (place.offset > place.end || place.end - place.offset != place.size) return fail("its directory is out of place");
  return place;
}

struct CentralRecord {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> modified;
};

// Reads one central record at `at` of `directory` and checks what can be
// checked from it alone.
Result<CentralRecord> read_central_record(std::span<const std::uint8_t> d, std::size_t& at) {
  if (d.size() - at < zip_central_header_fixed || get_le32(d, at) != zip_central_header_signature)
    return fail("its directory is damaged");
  const std::uint8_t host = d[at + 5];
  CentralRecord r;
  r.flags = get_le16(d, at + 8);
  const std::uint16_t method = get_le16(d, at + 10);
  r.crc = get_le32(d, at + 16);
  const std::uint32_t packed = get_le32(d, at + 20);
  const std::uint32_t size = get_le32(d, at + 24);
  const std::size_t name_size = get_le16(d, at + 28);
  const std::size_t extra_size = get_le16(d, at + 30);
  const std::size_t comment_size = get_le16(d, at + 32);
  const std::uint16_t disk = get_le16(d, at + 34);
  const std::uint32_t attributes = get_le32(d, at + 38);
  std::uint32_t offset = get_le32(d, at + 42);
  const std::size_t record_size = zip_central_header_fixed + name_size + extra_size + comment_size;
  if (d.size() - at < record_size) return fail("its directory is damaged");
  r.name.assign(reinterpret_cast<const char*>(d.data() + at + zip_central_header_fixed), name_size);
  std::span<const std::uint8_t> extra = d.subspan(at + zip_central_header_fixed + name_size, extra_size);
  at += record_size;

  const std::string& n = r.name;
  if (!is_valid_utf8(n) || n.find('\0') != std::string::npos) return fail("an entry name is not UTF-8 text");
  if (n.size() > folder_max_name_bytes)
    return fail("an entry name is longer than " + std::to_string(folder_max_name_bytes) + " bytes");
  if ((r.flags & ~allowed_flags) != 0) return fail(n + " is encrypted or uses features a folder's archive has none of");
  if (method != zip_method_stored || packed != size) return fail(n + " is compressed");
  if (size == u32_max) return fail(n + " is too large");
  if (disk != 0) return fail("a multi-part archive");
  r.size = size;

  const bool folder = n.ends_with('/');
  if (host == host_unix) {
    const std::uint32_t type = (attributes >> 16) & zip_mode_type_mask;
    if (type == mode_link) return fail(n + " is a link");
    if (type != 0 && type != zip_mode_file && type != zip_mode_folder) return fail(n + " is a device or special file");
    if (type != 0 && (type == zip_mode_folder) != folder) return fail(n + " is both a file and a folder");
  }
  if ((attributes & dos_reparse_point_bit) != 0) return fail(n + " is a link");
  if ((attributes & dos_folder_bit) != 0 && !folder) return fail(n + " is both a file and a folder");
  if (folder && size != 0) return fail(n + " is a folder with data");

  bool has_far_offset = false;
  for (std::size_t e = 0; e + 4 <= extra.size();) {
    const std::uint16_t id = get_le16(extra, e);
    const std::size_t length = get_le16(extra, e + 2);
    if (extra.size() - e - 4 < length) return fail(n + ": damaged extra field");
    auto field = extra.subspan(e + 4, length);
    if (id == zip_timestamp_extra_id && length >= 5 && (field[0] & 1) != 0) {
      // A signed 32-bit time; before 1970 counts as 1970.
      const auto seconds = static_cast<std::int32_t>(get_le32(field, 1));
      r.modified = zip_time(seconds);
    } else if (id == zip64_extra_id && offset == u32_max && length == 8) {
      r.offset = get_le64(field, 0);
      has_far_offset = true;
    }
    e += 4 + length;
  }
  if (offset == u32_max && !has_far_offset) return fail(n + ": damaged extra field");
  if (!has_far_offset) r.offset = offset;
  return r;
}

// Checks that the member's local header at `r.offset` agrees with its
// central record and returns where its data begin and where the next
// member must begin.
Result<std::pair<std::uint64_t, std::uint64_t>> check_local(const FileHandle& file, const CentralRecord& r,
                                                            std::uint64_t directory_offset) {
  if (directory_offset - r.offset < zip_local_header_fixed) return fail(r.name + " is out of place");
  auto header = read_bytes_at(file, r.offset, zip_local_header_fixed);
  if (!header) return std::unexpected(header.error());
  std::span<const std::uint8_t> h(*header);
  const std::uint16_t flags = get_le16(h, 6);
  const std::size_t name_size = get_le16(h, 26);
  const std::size_t extra_size = get_le16(h, 28);
  if (get_le32(h, 0) != zip_local_header_signature || flags != r.flags || get_le16(h, 8) != zip_method_stored ||
      name_size != r.name.size())
    return fail(r.name + ": its local header differs from its directory record");
  const std::uint64_t data = r.offset + zip_local_header_fixed + name_size + extra_size;
  if (data > directory_offset || directory_offset - data < r.size) return fail(r.name + " is out of place");
  auto name = read_bytes_at(file, r.offset + zip_local_header_fixed, name_size);
  if (!name) return std::unexpected(name.error());
  if (std::memcmp(name->data(), r.name.data(), name_size) != 0)
    return fail(r.name + ": its local header differs from its directory record");
  std::uint64_t next = data + r.size;
  if ((flags & zip_flag_descriptor) == 0) {
    if (get_le32(h, 14) != r.crc || get_le32(h, 18) != r.size || get_le32(h, 22) != r.size)
      return fail(r.name + ": its local header differs from its directory record");
    return std::pair{data, next};
  }
  // The descriptor, with or without its signature.
  const std::uint64_t room = directory_offset - next;
  auto descriptor =
      read_bytes_at(file, next, static_cast<std::size_t>(std::min<std::uint64_t>(room, zip_descriptor_size)));
  if (!descriptor) return std::unexpected(descriptor.error());
  std::span<const std::uint8_t> d(*descriptor);
  auto matches = [&](std::size_t at) {
    return d.size() >= at + 12 && get_le32(d, at) == r.crc && get_le32(d, at + 4) == r.size &&
           get_le32(d, at + 8) == r.size;
  };
  if (d.size() >= 4 && get_le32(d, 0) == zip_descriptor_signature && matches(4)) return std::pair{data, next + 16};
  if (matches(0)) return std::pair{data, next + 12};
  return fail(r.name + ": its data descriptor differs from its directory record");
}

// Splits an entry name into safe parts, or says why it cannot be used.
Result<std::vector<std::string>> safe_parts(const std::string& name) {
  std::string_view rest(name);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    auto safe = safe_name(part);
    if (part.empty() || part == "." || part == ".." || !safe) {
      if (part.empty() && parts.empty()) return fail(name + " is an absolute name");
      if (part == "..") return fail(name + " leaves the folder");
      return fail(name + " is not an allowed name");
    }
    parts.push_back(std::move(*safe));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

Result<UnpackPlan> plan_from(const FileHandle& file, const DirectoryPlace& place) {
  auto directory = read_bytes_at(file, place.offset, static_cast<std::size_t>(place.size));
  if (!directory) return std::unexpected(directory.error());
  UnpackPlan plan;
  plan.entries.reserve(static_cast<std::size_t>(place.count));
  std::unordered_map<std::string, bool> kinds;  // path below the root -> is a folder
  std::size_t at = 0;
  std::uint64_t expected = 0;  // where the next member must begin
  for (std::uint64_t i = 0; i < place.count; ++i) {
    auto record = read_central_record(*directory, at);
    if (!record) return std::unexpected(record.error());
    auto parts = safe_parts(record->name);
    if (!parts) return std::unexpected(parts.error());
    const bool folder = record->name.ends_with('/');
    if (i == 0) {
      if (!folder || parts->size() != 1) return fail("it does not begin with its folder");
      plan.root = parts->front();
    } else if (parts->size() < 2 || parts->front() != plan.root) {
      return fail(record->name + " is outside the folder");
    }
    // Members follow one another without gaps or overlaps, so no byte is
    // unpacked twice and the files hold no more than the archive does.
    if (record->offset != expected) return fail(record->name + " overlaps another entry or is out of place");
    auto local = check_local(file, *record, place.offset);
    if (!local) return std::unexpected(local.error());
    expected = local->second;

    UnpackEntry entry;
    entry.parts.assign(parts->begin() + 1, parts->end());
    entry.folder = folder;
    entry.size = record->size;
    entry.data_offset = local->first;
    entry.crc = record->crc;
    entry.modified = record->modified;
    if (i > 0) {
      for (std::size_t depth = 1; depth < entry.parts.size(); ++depth) {
        auto parent = kinds.find(joined(entry.parts, depth));
        if (parent == kinds.end()) return fail(record->name + " is in a folder the archive does not hold");
        if (!parent->second) return fail(joined(*parts, depth + 1) + " is both a file and a folder");
      }
      auto [it, added] = kinds.emplace(joined(entry.parts, entry.parts.size()), folder);
      if (!added)
        return fail(it->second == folder ? record->name + " is in the archive twice"
                                         : record->name + " is both a file and a folder");
    }
    plan.bytes += entry.size;
    plan.entries.push_back(std::move(entry));
  }
  if (place.count == 0) return fail("it holds nothing");
  if (at != directory->size()) return fail("its directory is damaged");
  if (expected != place.offset) return fail("it holds data outside its entries");
  return plan;
}

fs::path entry_path(const fs::path& root, const UnpackEntry& e) {
  fs::path p = root;
  for (const auto& part : e.parts) p /= path_from_utf8(part);
  return p;
}

Result<void> write_file(const FileHandle& archive, const UnpackEntry& e, const fs::path& path,
                        std::vector<std::uint8_t>& buffer) {
  FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(path), errno)));
  auto crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = e.size; left > 0;) {
    auto piece = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (auto r = read_at(archive, e.data_offset + (e.size - left), piece); !r)
      return std::unexpected(storage_error(r.error()));
    crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
    for (std::span<const std::uint8_t> rest = piece; !rest.empty();) {
      ssize_t n = ::write(out.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(storage_error(os_error("cannot write " + utf8_from_path(path), errno)));
      rest = rest.subspan(static_cast<std::size_t>(n));
    }
    left -= piece.size();
  }
  if (crc != e.crc) return fail(utf8_from_path(path.filename()) + " is damaged");
  if (::fsync(out.fd) != 0)
    return std::unexpected(storage_error(os_error("cannot write " + utf8_from_path(path), errno)));
  return {};
}

// The time the archive gives the entry. A file system that keeps no times
// (or refuses them) costs the time, not the folder: errors are ignored.
void set_time(const fs::path& path, const UnpackEntry& e) {
  if (!e.modified) return;
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(*e.modified);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Result<void> write_entries(const fs::path& archive_path, const UnpackPlan& plan, const fs::path& staging) {
  FileHandle archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive.fd < 0)
    return std::unexpected(storage_error(os_error("cannot open " + utf8_from_path(archive_path), errno)));
  if (::mkdir(staging.c_str(), 0755) != 0)
    return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(staging), errno)));
  std::vector<std::uint8_t> buffer(copy_buffer_size);
  for (const UnpackEntry& e : plan.entries) {
    if (e.parts.empty()) continue;  // the root: the staging folder itself
    const fs::path path = entry_path(staging, e);
    if (e.folder) {
      if (::mkdir(path.c_str(), 0755) != 0)
        return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(path), errno)));
      continue;
    }
    if (auto written = write_file(archive, e, path, buffer); !written) return written;
    set_time(path, e);
  }
  // Folders last, the deepest first: writing into a folder moves its time.
  for (const UnpackEntry& e : std::views::reverse(plan.entries))
    if (e.folder && !e.parts.empty()) set_time(entry_path(staging, e), e);
  return {};
}

}  // namespace

bool is_folder_archive(const fs::path& archive, const ResumeKey& key) {
  const std::string comment = folder_archive_comment(key);
  FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return false;
  auto size = file_size_of(file);
  const std::size_t tail = zip_end_record_size + comment.size();
  if (!size || *size < tail) return false;
  auto bytes = read_bytes_at(file, *size - tail, tail);
  if (!bytes) return false;
  return get_le32(*bytes, 0) == zip_end_record_signature && get_le16(*bytes, 20) == comment.size() &&
         std::memcmp(comment.data(), bytes->data() + zip_end_record_size, comment.size()) == 0;
}

Result<UnpackPlan> read_unpack_plan(const fs::path& archive) {
  FileHandle file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(os_error("cannot open " + utf8_from_path(archive), errno));
  auto size = file_size_of(file);
  if (!size) return std::unexpected(size.error());
  // The comment's length is the marker's, whatever key it carries.
  const std::size_t comment_size = folder_archive_comment(ResumeKey{}).size();
  auto place = find_directory(file, *size, comment_size);
  if (!place) return std::unexpected(place.error());
  return plan_from(file, *place);
}

Result<fs::path> unpack_folder(const fs::path& archive, const UnpackPlan& plan, const fs::path& staging,
                               const fs::path& destination) {
  auto remove_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto written = write_entries(archive, plan, staging); !written) {
    remove_staging();
    return std::unexpected(written.error());
  }
  auto moved = move_folder_to_unique_name(staging, destination, plan.root);
  if (!moved) {
    remove_staging();
    return std::unexpected(moved.error());
  }
  // Moving a folder between folders may touch its time.
  set_time(*moved, plan.entries.front());
  return moved;
}

}  // namespace tavro

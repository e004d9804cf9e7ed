#include "core/files/zip_records.hpp"

#include <algorithm>

#include "core/base/little_endian.hpp"

namespace tavro {

namespace {

constexpr std::uint16_t version_needed = 20;              // 2.0: folders, descriptors
constexpr std::uint16_t version_needed_zip64 = 45;        // 4.5: ZIP64 records
constexpr std::uint16_t version_made_by = (3 << 8) | 20;  // Unix, so modes are read
constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;
constexpr std::uint16_t dos_time = 0;                                                  // 00:00:00
constexpr std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;                            // 1980-01-01
constexpr std::uint32_t folder_attributes = ((zip_mode_folder | 0755u) << 16) | 0x10;  // 0x10: MS-DOS folder bit
constexpr std::uint32_t file_attributes = (zip_mode_file | 0644u) << 16;
constexpr std::uint8_t timestamp_has_modified = 0x01;
constexpr std::size_t zip64_offset_extra_size = 12;

std::uint32_t field32(std::uint64_t v) { return v >= u32_limit ? 0xFFFF'FFFF : static_cast<std::uint32_t>(v); }
std::uint16_t field16(std::uint64_t v) { return v >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

std::uint16_t flags_of(const ZipMember& m) {
  std::uint16_t flags = m.folder ? 0 : zip_flag_descriptor;
  if (!is_ascii(m.name)) flags |= zip_flag_utf8;
  return flags;
}

void put_timestamp(std::vector<std::uint8_t>& out, const ZipMember& m) {
  put_le16(out, zip_timestamp_extra_id);
  put_le16(out, 5);
  out.push_back(timestamp_has_modified);
  put_le32(out, m.modified);
}

// A local header beyond the first 4 GiB is found through a ZIP64 field in
// its central record.
bool is_far(const ZipMember& m) { return m.offset >= u32_limit; }

std::uint64_t central_size(std::span<const ZipMember> members) {
  std::uint64_t size = 0;
  for (const auto& m : members)
    size +=
        zip_central_header_fixed + m.name.size() + zip_timestamp_extra_size + (is_far(m) ? zip64_offset_extra_size : 0);
  return size;
}

bool needs_zip64_end(std::uint64_t count, std::uint64_t directory_offset, std::uint64_t central) {
  return count >= 0xFFFF || directory_offset >= u32_limit || central >= u32_limit;
}

}  // namespace

std::uint32_t zip_time(std::int64_t seconds_since_1970) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds_since_1970, 0, 0x7FFF'FFFF));
}

std::uint64_t zip_local_header_size(const ZipMember& member) {
  return zip_local_header_fixed + member.name.size() + zip_timestamp_extra_size;
}

std::uint64_t zip_member_span(const ZipMember& member) {
  return zip_local_header_size(member) + member.size + (member.folder ? 0 : zip_descriptor_size);
}

std::vector<std::uint8_t> zip_local_header(const ZipMember& m) {
  std::vector<std::uint8_t> out;
  out.reserve(zip_local_header_size(m));
  put_le32(out, zip_local_header_signature);
  put_le16(out, version_needed);
  put_le16(out, flags_of(m));
  put_le16(out, zip_method_stored);
  put_le16(out, dos_time);
  put_le16(out, dos_date);
  put_le32(out, 0);  // CRC, in the descriptor
  put_le32(out, 0);  // sizes, likewise
  put_le32(out, 0);
  put_le16(out, static_cast<std::uint16_t>(m.name.size()));
  put_le16(out, static_cast<std::uint16_t>(zip_timestamp_extra_size));
  out.insert(out.end(), m.name.begin(), m.name.end());
  put_timestamp(out, m);
  return out;
}

std::vector<std::uint8_t> zip_data_descriptor(const ZipMember& m) {
  std::vector<std::uint8_t> out;
  put_le32(out, zip_descriptor_signature);
  put_le32(out, m.crc);
  put_le32(out, static_cast<std::uint32_t>(m.size));
  put_le32(out, static_cast<std::uint32_t>(m.size));
  return out;
}

std::uint64_t zip_directory_size(std::span<const ZipMember> members, std::uint64_t directory_offset,
                                 std::string_view comment) {
  const std::uint64_t central = central_size(members);
  const bool zip64 = needs_zip64_end(members.size(), directory_offset, central);
  return central + (zip64 ? zip64_end_record_size + zip64_locator_size : 0) + zip_end_record_size + comment.size();
}

std::vector<std::uint8_t> zip_directory(std::span<const ZipMember> members, std::uint64_t directory_offset,
                                        std::string_view comment) {
  std::vector<std::uint8_t> out;
  out.reserve(zip_directory_size(members, directory_offset, comment));
  for (const ZipMember& m : members) {
    const bool far = is_far(m);
    put_le32(out, zip_central_header_signature);
    put_le16(out, version_made_by);
    put_le16(out, far ? version_needed_zip64 : version_needed);
    put_le16(out, flags_of(m));
    put_le16(out, zip_method_stored);
    put_le16(out, dos_time);
    put_le16(out, dos_date);
    put_le32(out, m.crc);
    put_le32(out, static_cast<std::uint32_t>(m.size));
    put_le32(out, static_cast<std::uint32_t>(m.size));
    put_le16(out, static_cast<std::uint16_t>(m.name.size()));
    put_le16(out, static_cast<std::uint16_t>(zip_timestamp_extra_size + (far ? zip64_offset_extra_size : 0)));
    put_le16(out, 0);  // comment
    put_le16(out, 0);  // disk number
    put_le16(out, 0);  // internal attributes
    put_le32(out, m.folder ? folder_attributes : file_attributes);
    put_le32(out, field32(m.offset));
    out.insert(out.end(), m.name.begin(), m.name.end());
    put_timestamp(out, m);
    if (far) {
      put_le16(out, zip64_extra_id);
      put_le16(out, 8);
      put_le64(out, m.offset);
    }
  }
  const std::uint64_t central = out.size();
  const std::uint64_t count = members.size();
  if (needs_zip64_end(count, directory_offset, central)) {
    const std::uint64_t record_offset = directory_offset + central;
    put_le32(out, zip64_end_record_signature);
    put_le64(out, zip64_end_record_size - 12);  // size of the rest of this record
    put_le16(out, version_made_by);
    put_le16(out, version_needed_zip64);
    put_le32(out, 0);  // this disk
    put_le32(out, 0);  // disk with the directory
    put_le64(out, count);
    put_le64(out, count);
    put_le64(out, central);
    put_le64(out, directory_offset);
    put_le32(out, zip64_locator_signature);
    put_le32(out, 0);  // disk with the ZIP64 end record
    put_le64(out, record_offset);
    put_le32(out, 1);  // disks in all
  }
  put_le32(out, zip_end_record_signature);
  put_le16(out, 0);  // this disk
  put_le16(out, 0);  // disk with the directory
  put_le16(out, field16(count));
  put_le16(out, field16(count));
  put_le32(out, field32(central));
  put_le32(out, field32(directory_offset));
  put_le16(out, static_cast<std::uint16_t>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

}  // namespace tavro

#pragma once

// The records of the folder archives, as pure functions of what they
// describe: members are stored (not compressed), so every record's size and
// every member's place are known before a byte is read, and the archive can
// be made while it is sent. Each file's CRC follows its data in a data
// descriptor, since it is known only once the data have been read. A member's
// modification time travels in an extended timestamp extra field (Info-ZIP
// "UT"); the DOS time field stays at 1980-01-01 00:00:00. No member is ever
// ZIP64: one whose data reach 4 GiB cannot be archived. Only the archive as a
// whole uses ZIP64 records, and only where it must (more than 65,534 entries,
// or members and directory beyond the first 4 GiB).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// A member's data must stay below this; at this size the format's 32-bit
// fields would need ZIP64.
inline constexpr std::uint64_t zip_member_limit = 0xFFFF'FFFF;

inline constexpr std::uint32_t zip_local_header_signature = 0x04034b50;
inline constexpr std::uint32_t zip_central_header_signature = 0x02014b50;
inline constexpr std::uint32_t zip_descriptor_signature = 0x08074b50;
inline constexpr std::uint32_t zip_end_record_signature = 0x06054b50;
inline constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
inline constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr std::uint16_t zip64_extra_id = 0x0001;
inline constexpr std::uint16_t zip_timestamp_extra_id = 0x5455;
inline constexpr std::uint16_t zip_flag_descriptor = 0x0008;
inline constexpr std::uint16_t zip_flag_utf8 = 0x0800;
inline constexpr std::uint16_t zip_method_stored = 0;

inline constexpr std::size_t zip_local_header_fixed = 30;
inline constexpr std::size_t zip_central_header_fixed = 46;
inline constexpr std::size_t zip_descriptor_size = 16;  // with its signature
inline constexpr std::size_t zip_end_record_size = 22;
inline constexpr std::size_t zip64_end_record_size = 56;
inline constexpr std::size_t zip64_locator_size = 20;
inline constexpr std::size_t zip_timestamp_extra_size = 9;  // id, length, flags, time

// Unix modes in the upper half of the external attributes (made by Unix).
inline constexpr std::uint32_t zip_mode_type_mask = 0170000;
inline constexpr std::uint32_t zip_mode_folder = 0040000;
inline constexpr std::uint32_t zip_mode_file = 0100000;

struct ZipMember {
  std::string name;  // "/" between components; a folder's ends in "/"
  bool folder = false;
  std::uint64_t size = 0;      // of the data; 0 for a folder
  std::uint32_t modified = 0;  // seconds since 1970, UTC
  std::uint32_t crc = 0;       // of the data, once read
  std::uint64_t offset = 0;    // of the local header in the archive
};

// The modification time as the timestamp field holds it: seconds since
// 1970 as a signed 32-bit number, so times before 1970 become 0 and times
// after January 2038 its last second.
std::uint32_t zip_time(std::int64_t seconds_since_1970);

// Bytes of the local header (with the name and the timestamp field).
std::uint64_t zip_local_header_size(const ZipMember& member);

// Bytes the member takes in the archive's first part: local header, data
// and, for a file, the data descriptor.
std::uint64_t zip_member_span(const ZipMember& member);

// The local header. A file's CRC and sizes are 0 there: they follow the data
// in the descriptor.
std::vector<std::uint8_t> zip_local_header(const ZipMember& member);

// The data descriptor written after a file's data.
std::vector<std::uint8_t> zip_data_descriptor(const ZipMember& member);

// Bytes of the central directory and end records for `members` with the
// directory at `directory_offset`, and the records themselves. The archive
// comment `comment` closes the end record.
std::uint64_t zip_directory_size(std::span<const ZipMember> members, std::uint64_t directory_offset,
                                 std::string_view comment);
std::vector<std::uint8_t> zip_directory(std::span<const ZipMember> members, std::uint64_t directory_offset,
                                        std::string_view comment);

}  // namespace tavro

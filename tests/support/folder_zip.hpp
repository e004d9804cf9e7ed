#pragma once

// Folder archives as a hostile device might make them: members laid out by
// the real record writers, then the records' fields changed at will.

#include <string>
#include <vector>

#include <zlib.h>

#include "core/files/folder_format.hpp"
#include "core/files/zip_records.hpp"

namespace tavro::test {

struct ZipPart {
  std::string name;
  std::string data;
  std::optional<std::size_t> reuse_data_of;  // an earlier member's header and data instead of its own
  std::optional<std::uint32_t> attributes;   // external attributes in its central record
  std::optional<std::uint16_t> method;       // likewise its compression method
  ZipPart(std::string name, std::string data, std::optional<std::size_t> reuse_data_of = {},
          std::optional<std::uint32_t> attributes = {}, std::optional<std::uint16_t> method = {})
      : name(std::move(name)),
        data(std::move(data)),
        reuse_data_of(reuse_data_of),
        attributes(attributes),
        method(method) {}
};

// The bytes of an archive of `parts` with the folder marker for `key`.
inline std::string folder_zip(const std::vector<ZipPart>& parts, const ResumeKey& key = {}) {
  std::string bytes;
  std::vector<ZipMember> members;
  for (const ZipPart& p : parts) {
    ZipMember m;
    m.name = p.name;
    m.folder = p.name.ends_with('/');
    m.size = p.data.size();
    m.modified = 1'600'000'000;
    m.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), static_cast<uInt>(p.data.size())));
    if (p.reuse_data_of) {
      // The earlier member's data, size and CRC under another name.
      const ZipMember& same = members[*p.reuse_data_of];
      m.offset = same.offset;
      m.size = same.size;
      m.crc = same.crc;
      members.push_back(m);
      continue;
    }
    m.offset = bytes.size();
    auto header = zip_local_header(m);
    bytes.append(header.begin(), header.end());
    bytes += p.data;
    if (!m.folder) {
      auto descriptor = zip_data_descriptor(m);
      bytes.append(descriptor.begin(), descriptor.end());
    }
    members.push_back(m);
  }
  const std::size_t directory_at = bytes.size();
  auto directory = zip_directory(members, directory_at, folder_archive_comment(key));
  // Central records in order: patch the fields the parts ask for.
  std::size_t at = 0;
  for (const ZipPart& p : parts) {
    auto put16 = [&](std::size_t field, std::uint16_t v) {
      directory[at + field] = static_cast<std::uint8_t>(v);
      directory[at + field + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    if (p.attributes)
      for (int i = 0; i < 4; ++i) directory[at + 38 + i] = static_cast<std::uint8_t>(*p.attributes >> (8 * i));
    if (p.method) put16(10, *p.method);
    const std::size_t name = directory[at + 28] | (directory[at + 29] << 8);
    const std::size_t extra = directory[at + 30] | (directory[at + 31] << 8);
    at += zip_central_header_fixed + name + extra;
  }
  bytes.append(directory.begin(), directory.end());
  return bytes;
}

}  // namespace tavro::test

#include "core/files/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "core/base/little_endian.hpp"
#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"

namespace tavro {

namespace {

constexpr std::uint32_t local_header_signature = 0x04034b50;
constexpr std::uint32_t central_header_signature = 0x02014b50;
constexpr std::uint32_t end_record_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_record_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t version_needed = 20;                 // 2.0: DEFLATE, folders
constexpr std::uint16_t version_needed_zip64 = 45;           // 4.5: ZIP64 records
constexpr std::uint16_t version_made_by = (3 << 8) | 20;     // Unix, so modes are read
constexpr std::uint64_t u32_limit = 0xFFFF'FFFF;
constexpr std::uint16_t flag_utf8 = 0x0800;
constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t dos_time = 0;                        // 00:00:00
constexpr std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t directory_attributes = (0040755u << 16) | 0x10;  // 0x10: MS-DOS folder bit
constexpr std::uint32_t file_attributes = 0100644u << 16;
constexpr std::size_t buffer_size = 262'144;
constexpr int deflate_level = 6;

// A 32-bit field, or the marker that sends readers to the ZIP64 record.
std::uint32_t field32(std::uint64_t v) { return v >= u32_limit ? 0xFFFF'FFFF : static_cast<std::uint32_t>(v); }
std::uint16_t field16(std::uint64_t v) { return v >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<std::uint8_t>(c) < 0x80; });
}

Error write_error(const ZipWriter& zip, int errno_value) {
  return os_error("cannot write " + utf8_from_path(zip.path), errno_value);
}

Result<void> write_all(ZipWriter& zip, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(zip.file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_error(zip, errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    zip.position += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> too_large(std::string_view name) {
  return fail(std::string(name) + " is too large for the archive");
}

// Starts an entry: checks what the format can hold and writes the local
// header. CRC and sizes are written as 0 and patched by finish_entry.
Result<void> start_entry(ZipWriter& zip, ZipEntryRecord record) {
  if (record.name.size() > 0xFFFF) return fail("entry name too long for the archive");
  record.offset = zip.position;
  if (!is_ascii(record.name)) record.flags |= flag_utf8;

  std::vector<std::uint8_t> header;
  put_le32(header, local_header_signature);
  put_le16(header, version_needed);
  put_le16(header, record.flags);
  put_le16(header, record.method);
  put_le16(header, dos_time);
  put_le16(header, dos_date);
  put_le32(header, record.crc);
  put_le32(header, static_cast<std::uint32_t>(record.compressed_size));
  put_le32(header, static_cast<std::uint32_t>(record.size));
  put_le16(header, static_cast<std::uint16_t>(record.name.size()));
  put_le16(header, 0);  // no extra field
  header.insert(header.end(), record.name.begin(), record.name.end());
  zip.entries.push_back(std::move(record));
  return write_all(zip, header);
}

// Puts the CRC and sizes, known once the data are written, into the local
// header (the file is seekable, so no data descriptor is needed).
Result<void> finish_entry(ZipWriter& zip) {
  const ZipEntryRecord& r = zip.entries.back();
  std::vector<std::uint8_t> fields;
  put_le32(fields, r.crc);
  put_le32(fields, static_cast<std::uint32_t>(r.compressed_size));
  put_le32(fields, static_cast<std::uint32_t>(r.size));
  if (::pwrite(zip.file.fd, fields.data(), fields.size(), static_cast<off_t>(r.offset + 14)) !=
      static_cast<ssize_t>(fields.size()))
    return std::unexpected(write_error(zip, errno));
  return {};
}

struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

// Deflates what `stream` holds as input (all of it, and the end when
// `flush` is Z_FINISH) into the archive.
Result<void> pump(ZipWriter& zip, Deflater& d, int flush, std::string_view name) {
  ZipEntryRecord& r = zip.entries.back();
  for (;;) {
    d.stream.next_out = zip.out_buffer.data();
    d.stream.avail_out = static_cast<uInt>(zip.out_buffer.size());
    int rc = deflate(&d.stream, flush);
    if (rc == Z_STREAM_ERROR) return fail("cannot compress " + std::string(name));
    std::size_t produced = zip.out_buffer.size() - d.stream.avail_out;
    r.compressed_size += produced;
    if (r.compressed_size >= zip.member_limit) return too_large(name);
    if (auto w = write_all(zip, std::span(zip.out_buffer).first(produced)); !w) return w;
    if (flush == Z_FINISH ? rc == Z_STREAM_END : d.stream.avail_out != 0) return {};
  }
}

}  // namespace

Result<ZipWriter> zip_create(const std::filesystem::path& path, std::uint64_t member_limit) {
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.fd < 0) return std::unexpected(os_error("cannot create " + utf8_from_path(path), errno));
  ZipWriter zip;
  zip.path = path;
  zip.file = std::move(file);
  zip.member_limit = std::min(member_limit, zip_member_limit);
  zip.in_buffer.resize(buffer_size);
  zip.out_buffer.resize(buffer_size);
  return zip;
}

Result<void> zip_add_directory(ZipWriter& zip, std::string_view name) {
  ZipEntryRecord r;
  r.name = name;
  r.method = method_stored;
  r.external_attributes = directory_attributes;
  return start_entry(zip, std::move(r));
}

Result<void> zip_add_file(ZipWriter& zip, std::string_view name, const FileHandle& source) {
  struct stat st {};
  if (::fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) >= zip.member_limit)
    return too_large(name);

  ZipEntryRecord r;
  r.name = name;
  r.method = method_deflate;
  r.external_attributes = file_attributes;
  if (auto s = start_entry(zip, std::move(r)); !s) return s;

  Deflater d;
  if (deflateInit2(&d.stream, deflate_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("cannot compress " + std::string(name));
  d.ready = true;

  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    auto n = read_some(source, zip.in_buffer);
    if (!n) return fail("cannot read " + std::string(name), n.error());
    if (*n == 0) break;
    ZipEntryRecord& entry = zip.entries.back();
    entry.size += *n;
    if (entry.size >= zip.member_limit) return too_large(name);
    crc = crc32(crc, zip.in_buffer.data(), static_cast<uInt>(*n));
    d.stream.next_in = zip.in_buffer.data();
    d.stream.avail_in = static_cast<uInt>(*n);
    if (auto p = pump(zip, d, Z_NO_FLUSH, name); !p) return p;
  }
  if (auto p = pump(zip, d, Z_FINISH, name); !p) return p;
  zip.entries.back().crc = static_cast<std::uint32_t>(crc);
  return finish_entry(zip);
}

Result<void> zip_finish(ZipWriter& zip) {
  const std::uint64_t directory_offset = zip.position;
  std::vector<std::uint8_t> out;
  for (const ZipEntryRecord& r : zip.entries) {
    // Members stay below 4 GiB, but an archive of many members may not: a
    // local header beyond it is found through a ZIP64 extra field.
    const bool far = r.offset >= u32_limit;
    put_le32(out, central_header_signature);
    put_le16(out, version_made_by);
    put_le16(out, far ? version_needed_zip64 : version_needed);
    put_le16(out, r.flags);
    put_le16(out, r.method);
    put_le16(out, dos_time);
    put_le16(out, dos_date);
    put_le32(out, r.crc);
    put_le32(out, static_cast<std::uint32_t>(r.compressed_size));
    put_le32(out, static_cast<std::uint32_t>(r.size));
    put_le16(out, static_cast<std::uint16_t>(r.name.size()));
    put_le16(out, far ? 12 : 0);  // extra field
    put_le16(out, 0);             // comment
    put_le16(out, 0);             // disk number
    put_le16(out, 0);             // internal attributes
    put_le32(out, r.external_attributes);
    put_le32(out, field32(r.offset));
    out.insert(out.end(), r.name.begin(), r.name.end());
    if (far) {
      put_le16(out, zip64_extra_id);
      put_le16(out, 8);
      put_le64(out, r.offset);
    }
  }
  const std::uint64_t directory_size = out.size();
  const std::uint64_t count = zip.entries.size();
  if (count >= 0xFFFF || directory_offset >= u32_limit || directory_size >= u32_limit) {
    const std::uint64_t record_offset = directory_offset + directory_size;
    put_le32(out, zip64_end_record_signature);
    put_le64(out, 44);  // size of the rest of this record
    put_le16(out, version_made_by);
    put_le16(out, version_needed_zip64);
    put_le32(out, 0);  // this disk
    put_le32(out, 0);  // disk with the directory
    put_le64(out, count);
    put_le64(out, count);
    put_le64(out, directory_size);
    put_le64(out, directory_offset);
    put_le32(out, zip64_locator_signature);
    put_le32(out, 0);  // disk with the ZIP64 end record
    put_le64(out, record_offset);
    put_le32(out, 1);  // disks in all
  }
  put_le32(out, end_record_signature);
  put_le16(out, 0);  // this disk
  put_le16(out, 0);  // disk with the directory
  put_le16(out, field16(count));
  put_le16(out, field16(count));
  put_le32(out, field32(directory_size));
  put_le32(out, field32(directory_offset));
  put_le16(out, 0);  // comment
  return write_all(zip, out);
}

}  // namespace tavro

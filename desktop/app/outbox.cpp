#include "desktop/app/outbox.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/atomic_file.hpp"
#include "core/base/path_text.hpp"

namespace tavro {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Indexed by the value of OutboxKind, so the order must match the enum. The names are what the
// file holds; changing one makes entries saved under the old name fail to parse.
constexpr const char* kind_names[] = {"text", "file", "folder"};

std::optional<OutboxKind> kind_of(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kind_names); ++i)
    if (name == kind_names[i]) return static_cast<OutboxKind>(i);
  return std::nullopt;
}

// Upper-case digits fail too, so a device has one spelling and ids can be compared as plain
// strings.
bool is_hex_id(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string outbox_json(const OutboxEntries& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    list.push_back(OrderedJson{{"id", e.id},
                        {"peer", e.peer},
                        {"kind", kind_names[static_cast<std::size_t>(e.kind)]},
                        {"text", e.text},
                        {"size", e.size},
                        {"modified_ns", e.modified_ns},
                        {"queued", e.queued}});
  }
  return list.dump(2);
}

// Parsing with exceptions turned off gives a discarded value for malformed text, which becomes an
// ordinary failure. One bad entry fails the whole list, so a partly read outbox is never returned.
Result<OutboxEntries> parse_outbox(std::string_view text) {
  OrderedJson list = OrderedJson::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return fail("not a JSON array");
  if (list.size() > outbox_capacity) return fail("more than " + std::to_string(outbox_capacity) + " entries");
  OutboxEntries entries;
  for (const auto& item : list) {
    auto string_at = [&](const char* key) -> const OrderedJson* {
      auto found = item.find(key);
      return found != item.end() && found->is_string() ? &*found : nullptr;
    };
    // Accepts signed and unsigned integers but not floating-point values, so 10 is taken and 10.0
    // counts as a missing field.
    auto number_at = [&](const char* key) -> const OrderedJson* {
      auto found = item.find(key);
      return found != item.end() && found->is_number_integer() ? &*found : nullptr;
    };
    if (!item.is_object()) return fail("an entry is not an object");
    const OrderedJson *id = string_at("id"), *peer = string_at("peer"), *kind = string_at("kind"), *body = string_at("text");
    const OrderedJson *size = number_at("size"), *modified = number_at("modified_ns"), *queued = number_at("queued");
    if (!id || !peer || !kind || !body || !size || !modified || !queued) return fail("an entry lacks a field");
    auto parsed_kind = kind_of(kind->get<std::string>());
    if (!parsed_kind) return fail("unknown kind " + kind->get<std::string>());
    if (!is_hex_id(peer->get<std::string>())) return fail("bad device id " + peer->get<std::string>());
    // modified_ns is left out of this check because it may be negative: it counts from the file
    // clock's epoch, which the standard library chooses.
    if (!size->is_number_unsigned() || !queued->is_number_unsigned()) return fail("a negative size or time");
    entries.push_back(OutboxEntry{id->get<std::string>(), peer->get<std::string>(), *parsed_kind,
                                  body->get<std::string>(), size->get<std::uint64_t>(),
                                  modified->get<std::int64_t>(), queued->get<std::uint64_t>()});
  }
  return entries;
}

OutboxEntries load_outbox(const std::filesystem::path& file) {
  auto text = read_file_if_exists(file);
  if (!text) {
    spdlog::error("cannot read the outbox {}: {}", utf8_from_path(file), text.error().text());
    return {};
  }
  if (!*text) return {};
  auto entries = parse_outbox(**text);
  if (entries) return std::move(*entries);
  std::filesystem::path aside = file;
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  spdlog::error("the outbox {} is damaged ({}); kept as {} and started empty", utf8_from_path(file),
                entries.error().text(), ec ? "it could not be moved: " + ec.message() : utf8_from_path(aside));
  return {};
}

Result<void> save_outbox(const std::filesystem::path& file, const OutboxEntries& entries) {
  return replace_file(file, outbox_json(entries));
}

Result<FileFacts> file_facts(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) return FileFacts{true, 0, 0};
  const std::uint64_t size = ec ? 0 : std::filesystem::file_size(path, ec);
  const auto modified = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, ec);
  if (ec) return fail("cannot read " + utf8_from_path(path), Error{ec.message(), nullptr, std::nullopt});
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  return FileFacts{false, size, static_cast<std::int64_t>(ns)};
}

std::optional<std::string> stale_reason(const OutboxEntry& entry) {
  if (entry.kind != OutboxKind::File && entry.kind != OutboxKind::Folder) return std::nullopt;
  auto facts = file_facts(path_from_utf8(entry.text));
  if (!facts) return facts.error().text();
  if (entry.kind == OutboxKind::Folder) {
    if (facts->folder) return std::nullopt;
    return entry.text + " is no longer a folder";
  }
  if (facts->folder || facts->size != entry.size || facts->modified_ns != entry.modified_ns)
    return entry.text + " changed after it was queued";
  return std::nullopt;
}

OutboxEntries take_expired(OutboxEntries& entries, std::uint64_t now_ms) {
  OutboxEntries expired;
  std::erase_if(entries, [&](const OutboxEntry& e) {
    if (now_ms < e.queued || now_ms - e.queued < max_outbox_age_ms) return false;
    expired.push_back(e);
    return true;
  });
  return expired;
}

}  // namespace tavro

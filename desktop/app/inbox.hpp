#pragma once

// The record of what this device received, newest first, kept in inbox.json.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro {

namespace inbox_content {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Link {
  std::string url;
  bool operator==(const Link&) const = default;
};
struct Clipboard {
  std::string text;
  bool operator==(const Clipboard&) const = default;
};
struct File {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  // A received folder, unpacked at `path`; `size` is its archive's. Written
  // as "folder": true only when set, so earlier readers, which ignore keys
  // they do not know, still read the entry.
  bool folder = false;
  bool operator==(const File&) const = default;
};
struct Image {
  std::string path;
  bool operator==(const Image&) const = default;
};
}  // namespace inbox_content

struct InboxContent {
  using Text = inbox_content::Text;
  using Link = inbox_content::Link;
  using Clipboard = inbox_content::Clipboard;
  using File = inbox_content::File;
  using Image = inbox_content::Image;
  std::variant<Text, Link, Clipboard, File, Image> value;
  bool operator==(const InboxContent&) const = default;
};

struct InboxItem {
  std::string id;    // UUID version 4, lower case with hyphens
  std::string from;  // sender's id, 64 lower-case hex digits
  InboxContent content;
  std::uint64_t date = 0;  // milliseconds since 1970, UTC
  bool operator==(const InboxItem&) const = default;
};

inline constexpr std::size_t inbox_capacity = 200;

// The same JSON in inbox.json, the snapshot and page events.
nlohmann::ordered_json inbox_item_json(const InboxItem& item);
std::string inbox_to_json(const std::vector<InboxItem>& items);
// Keys in any order, unknown keys ignored, the array forms of items and
// contents accepted; anything else fails the whole text.
std::optional<std::vector<InboxItem>> inbox_from_json(std::string_view text);

struct Inbox {
  // A missing, unreadable or malformed file gives an empty inbox.
  static Inbox load(std::filesystem::path path);

  // Puts `item` first, keeps at most 200, and rewrites inbox.json (unless
  // a save running elsewhere will). A failed write is logged and otherwise
  // ignored: memory stays ahead of the disk until a later save succeeds.
  void add(InboxItem item);
  // Puts `item` first and keeps at most 200, without writing. True when the
  // caller is to arrange one call of save_pending(): false while a save is
  // already arranged or running, which then also writes this item. So
  // however fast items arrive, one save runs and at most one more follows.
  bool insert(InboxItem item);
  // Rewrites inbox.json until it holds every item inserted so far.
  void save_pending();
  std::vector<InboxItem> read() const;
  // The item whose id is `id`, while the inbox still holds it.
  std::optional<InboxItem> find(std::string_view id) const;
  // The stored path of a received file or picture that the page knows as
  // `shown`. File names are bytes, and a name that is not UTF-8 reaches the
  // page with replacement characters; this finds the real path again.
  std::optional<std::string> path_shown_as(const std::string& shown) const;
  // Number of times inbox.json was written (tests count coalescing).
  std::uint64_t saves() const;

  explicit Inbox(std::filesystem::path path, std::vector<InboxItem> items = {})
      : file(std::move(path)), items(std::move(items)) {}
  Inbox(Inbox&& other) noexcept : file(std::move(other.file)), items(std::move(other.items)) {}

 private:
  std::filesystem::path file;
  mutable std::mutex lock;
  std::vector<InboxItem> items;
  bool dirty = false;           // items holds something the file does not
  bool save_arranged = false;   // a save_pending() call is due or running
  std::uint64_t saves_done = 0;
};

// Milliseconds since 1970 by the system clock (0 before 1970).
std::uint64_t unix_millis_now();
// The last component of `path` ("" when there is none).
std::string file_name_of(const std::string& path);

}  // namespace tavro

#include "desktop/app/inbox.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <set>
#include <utility>

#include "core/base/atomic_file.hpp"
#include "core/base/overloaded.hpp"
#include "core/base/path_text.hpp"

namespace tavro {

using nlohmann::ordered_json;
using Json = nlohmann::json;

namespace {

ordered_json content_json(const InboxContent& content) {
  ordered_json out = ordered_json::object();
  std::visit(overloaded{
                 [&](const InboxContent::Text& c) { out["type"] = "text", out["text"] = c.text; },
                 [&](const InboxContent::Link& c) { out["type"] = "link", out["url"] = c.url; },
                 [&](const InboxContent::Clipboard& c) { out["type"] = "clipboard", out["text"] = c.text; },
                 [&](const InboxContent::File& c) {
                   out["type"] = "file", out["path"] = c.path, out["name"] = c.name, out["size"] = c.size;
                   if (c.folder) out["folder"] = true;
                 },
                 [&](const InboxContent::Image& c) { out["type"] = "image", out["path"] = c.path; },
             },
             content.value);
  return out;
}

// Reading: a value is either an object with named keys or an array of the
// values in key order.
struct Fields {
  // A reference, so the parsed value must outlive this and the pointers `get` returns.
  const Json& value;
  // Objects ignore `index` and arrays ignore `key`. Unknown keys and surplus array elements are
  // never looked at, so they do no harm.
  std::optional<const Json*> get(const char* key, std::size_t index) const {
    if (value.is_object()) {
      auto it = value.find(key);
      if (it == value.end()) return std::nullopt;
      return &*it;
    }
    if (value.is_array() && index < value.size()) return &value[index];
    return std::nullopt;
  }
};

std::optional<std::string> string_field(const Fields& f, const char* key, std::size_t index) {
  auto v = f.get(key, index);
  if (!v || !(*v)->is_string()) return std::nullopt;
  return (*v)->get<std::string>();
}

std::optional<std::uint64_t> unsigned_field(const Fields& f, const char* key, std::size_t index) {
  auto v = f.get(key, index);
  // The parser stores non-negative integers as unsigned; -1, 1.0 and "5" are all refused.
  if (!v || !(*v)->is_number_unsigned()) return std::nullopt;
  return (*v)->get<std::uint64_t>();
}

std::optional<InboxContent> content_from(const Json& j) {
  if (!j.is_object() && !j.is_array()) return std::nullopt;
  // In the array form the type comes first, then the variant's values.
  const bool array = j.is_array();
  Fields f{j};
  auto type = string_field(f, "type", 0);
  if (!type) return std::nullopt;
  const std::size_t o = array ? 1 : 0;
  if (*type == "text" || *type == "clipboard") {
    auto text = string_field(f, "text", o);
    if (!text) return std::nullopt;
    if (*type == "text") return InboxContent{InboxContent::Text{*text}};
    return InboxContent{InboxContent::Clipboard{*text}};
  }
  if (*type == "link") {
    auto url = string_field(f, "url", o);
    if (!url) return std::nullopt;
    return InboxContent{InboxContent::Link{*url}};
  }
  if (*type == "file") {
    auto path = string_field(f, "path", o);
    auto name = string_field(f, "name", o + 1);
    auto size = unsigned_field(f, "size", o + 2);
    if (!path || !name || !size) return std::nullopt;
    const bool folder = !array && j.contains("folder") && j["folder"].is_boolean() && j["folder"].get<bool>();
    return InboxContent{InboxContent::File{*path, *name, *size, folder}};
  }
  if (*type == "image") {
    auto path = string_field(f, "path", o);
    if (!path) return std::nullopt;
    return InboxContent{InboxContent::Image{*path}};
  }
  return std::nullopt;
}

// The item and its content choose their form separately, so an object item may hold array content
// and the reverse.
std::optional<InboxItem> item_from(const Json& j) {
  if (!j.is_object() && !j.is_array()) return std::nullopt;
  Fields f{j};
  auto id = string_field(f, "id", 0);
  auto from = string_field(f, "from", 1);
  auto content = f.get("content", 2);
  auto date = unsigned_field(f, "date", 3);
  if (!id || !from || !content || !date) return std::nullopt;
  auto parsed = content_from(**content);
  if (!parsed) return std::nullopt;
  return InboxItem{*id, *from, std::move(*parsed), *date};
}

// The parser keeps only the last of repeated keys; an item or content that
// repeats one of its own keys is refused, so it is caught while parsing.
struct RepeatedKeyCheck {
  // Where a container sits: the outermost array, an item in object or array form, an item's
  // content object, or anything else. Only Item and Content have keys to check; arrays have none.
  enum class Kind { Top, Item, ItemArray, Content, Other };
  struct Frame {
    Kind kind;
    std::set<std::string> keys;
    // Tells a container opened next which key it belongs to; this is how the object under
    // "content" is recognised.
    std::string last_key;
  };
  std::vector<Frame> stack;
  bool repeated = false;

  // All content types share one key set, so a repeated "url" counts even in a text item. A
  // repeated key outside the set is let through.
  static bool is_own_key(Kind kind, const std::string& key) {
    static const std::set<std::string> item_keys = {"id", "from", "content", "date"};
    static const std::set<std::string> content_keys = {"type", "text", "url", "path", "name", "size"};
    return kind == Kind::Item ? item_keys.contains(key) : content_keys.contains(key);
  }

  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    const Frame* parent = stack.empty() ? nullptr : &stack.back();
    switch (event) {
      case E::array_start:
        // The kind is worked out before the push, which may move the frames and leave `parent`
        // dangling.
        stack.push_back({parent == nullptr ? Kind::Top : parent->kind == Kind::Top ? Kind::ItemArray : Kind::Other, {}, {}});
        break;
      case E::object_start: {
        Kind kind = Kind::Other;
        if (parent != nullptr && parent->kind == Kind::Top) kind = Kind::Item;
        if (parent != nullptr && parent->kind == Kind::Item && parent->last_key == "content") kind = Kind::Content;
        // An object anywhere in an array-form item is checked as content, whatever its position.
        if (parent != nullptr && parent->kind == Kind::ItemArray) kind = Kind::Content;
        stack.push_back({kind, {}, {}});
        break;
      }
      case E::key: {
        Frame& top = stack.back();
        const std::string key = parsed.get<std::string>();
        // For [{"id":"a","id":"b"}] the second "id" is already in the item's set, so the insertion
        // fails and the list is marked.
        if ((top.kind == Kind::Item || top.kind == Kind::Content) && is_own_key(top.kind, key) &&
            !top.keys.insert(key).second)
          repeated = true;
        top.last_key = key;
        break;
      }
      case E::array_end:
      case E::object_end:
        stack.pop_back();
        break;
      case E::value:
        break;
    }
    // True keeps the parsed value; the verdict is read from `repeated` once parsing is over.
    return true;
  }
};

}  // namespace

ordered_json inbox_item_json(const InboxItem& item) {
  ordered_json out = ordered_json::object();
  out["id"] = item.id;
  out["from"] = item.from;
  out["content"] = content_json(item.content);
  out["date"] = item.date;
  return out;
}

std::string inbox_to_json(const std::vector<InboxItem>& items) {
  ordered_json list = ordered_json::array();
  for (const auto& item : items) list.push_back(inbox_item_json(item));
  // The default handler throws on ill-formed UTF-8, which a file path may contain; here such bytes
  // become U+FFFD.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<InboxItem>> inbox_from_json(std::string_view text) {
  RepeatedKeyCheck check;
  Json j;
  try {
    // Passed by reference because the parser would otherwise work on a copy and `repeated` would
    // stay false here.
    j = Json::parse(text, std::ref(check));
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (check.repeated || !j.is_array()) return std::nullopt;
  std::vector<InboxItem> items;
  items.reserve(j.size());
  for (const auto& element : j) {
    auto item = item_from(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

Inbox Inbox::load(std::filesystem::path path) {
  auto text = read_file_if_exists(path);
  std::vector<InboxItem> items;
  // A file that is absent, unreadable or not a valid list gives an empty inbox.
  if (text && *text) {
    if (auto parsed = inbox_from_json(**text)) items = std::move(*parsed);
  }
  return Inbox(std::move(path), std::move(items));
}

void Inbox::add(InboxItem item) {
  if (insert(std::move(item))) save_pending();
}

// True means the caller must run save_pending; false means a save already arranged will pick the
// item up. Past the capacity the oldest items drop off the end.
bool Inbox::insert(InboxItem item) {
  std::lock_guard guard(lock);
  items.insert(items.begin(), std::move(item));
  if (items.size() > inbox_capacity) items.resize(inbox_capacity);
  dirty = true;
  return !std::exchange(save_arranged, true);
}

void Inbox::save_pending() {
  for (;;) {
    std::vector<InboxItem> snapshot;
    {
      std::lock_guard guard(lock);
      // Checked and cleared under the same lock as insert: otherwise an item added between the two
      // steps would count on a save that has just ended.
      if (!dirty) {
        save_arranged = false;
        return;
      }
      // Cleared before writing, so an item inserted during the write sets it again and causes
      // another pass. Three items arriving during one write cost one further write.
      dirty = false;
      snapshot = items;
    }
    // Written outside the lock: readers and additions go on meanwhile.
    if (auto saved = replace_file(file, inbox_to_json(snapshot)); !saved)
      spdlog::warn("could not save the inbox: {}", saved.error().text());
    std::lock_guard guard(lock);
    // Counts failed writes too. After a failure the list is written again only once another
    // insertion marks it dirty.
    ++saves_done;
  }
}

std::uint64_t Inbox::saves() const {
  std::lock_guard guard(lock);
  return saves_done;
}

std::vector<InboxItem> Inbox::read() const {
  std::lock_guard guard(lock);
  return items;
}

std::optional<InboxItem> Inbox::find(std::string_view id) const {
  std::lock_guard guard(lock);
  for (const auto& item : items)
    if (item.id == id) return item;
  return std::nullopt;
}

// Finds the stored path behind a text the page sent back. A path with an ill-formed byte reaches
// the page with U+FFFD in its place and no longer names the file. An exact match gives nullopt, as
// there is nothing to translate; if several paths look alike, the newest item's is returned.
std::optional<std::string> Inbox::path_shown_as(const std::string& shown) const {
  // Compared as the JSON the page was sent: the same replacement of
  // ill-formed bytes on both sides.
  auto as_sent = [](const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string wanted = as_sent(shown);
  std::lock_guard guard(lock);
  for (const auto& item : items) {
    const std::string* path = nullptr;
    if (const auto* file = std::get_if<InboxContent::File>(&item.content.value)) path = &file->path;
    if (const auto* image = std::get_if<InboxContent::Image>(&item.content.value)) path = &image->path;
    if (path && *path != shown && as_sent(*path) == wanted) return *path;
  }
  return std::nullopt;
}

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, where the cast would turn a negative count into a huge date.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string file_name_of(const std::string& path) { return utf8_from_path(path_from_utf8(path).filename()); }

}  // namespace tavro

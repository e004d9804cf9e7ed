#include "desktop/app/open_item.hpp"

#include <spdlog/spdlog.h>

namespace tavro {
namespace {

// What opening the item means, if anything: the link's address is opened
// only as a web address, like links opened on arrival.
std::optional<std::string> target_of(const InboxItem& item) {
  if (const auto* file = std::get_if<InboxContent::File>(&item.content.value)) return file->path;
  if (const auto* link = std::get_if<InboxContent::Link>(&item.content.value)) {
    const std::string_view url = link->url;
    if (url.starts_with("https://") || url.starts_with("http://")) return link->url;
  }
  return std::nullopt;
}

}  // namespace

std::string open_item_argument(const std::string& id) { return std::string(open_item_flag) + id; }

bool is_inbox_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = id[19];
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::optional<std::string> open_item_id(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(open_item_flag)) continue;
    arg.remove_prefix(open_item_flag.size());
    if (is_inbox_id(arg)) return std::string(arg);
    spdlog::debug("ignoring a malformed {} argument", open_item_flag);
    return std::string();
  }
  return std::nullopt;
}

void open_inbox_item(const Inbox& inbox, const OpenWithShell& open, const std::string& id) {
  auto item = inbox.find(id);
  if (!item) {
    spdlog::debug("notification's item {} is no longer in the inbox", id);
    return;
  }
  auto target = target_of(*item);
  if (!target || !open) return;
  spdlog::debug("opening item {} from its notification", id);
  if (auto opened = open(*target); !opened) spdlog::debug("item {} not opened: {}", id, opened.error().text());
}

std::optional<ToastAction> open_action(const App& app, const InboxItem& item) {
  if (!target_of(item)) return std::nullopt;
  return ToastAction{notice_text(app.language(), "Open"),
                     [weak = std::weak_ptr(app.state), open = app.ops.open_with_shell, id = item.id] {
                       if (auto state = weak.lock()) open_inbox_item(state->inbox, open, id);
                     },
                     open_item_argument(item.id)};
}

}  // namespace tavro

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
                     }};
}

}  // namespace tavro

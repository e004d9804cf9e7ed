#pragma once

// Opening what arrived, from a notification: the inbox item by its id.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/shell_state.hpp"

namespace tavro {

using OpenWithShell = std::function<Result<void>(const std::string& target)>;

// Opens the inbox item `id` through `open`: a received file or folder at
// its stored path, a link when it is a web address. Anything else, and an
// id the inbox no longer holds, opens nothing.
void open_inbox_item(const Inbox& inbox, const OpenWithShell& open, const std::string& id);

// A new start of the program asked to open an item: what a packaged
// toast's click starts it with. It names the item by its id alone, never by
// a path or an address: the program looks it up in its own inbox.
inline constexpr std::string_view open_item_flag = "--open-item=";
std::string open_item_argument(const std::string& id);
// The item the first "--open-item=ID" in `argv` (after the program) asks
// for: ID when it is an inbox id as the program makes them (a lower-case
// version-4 UUID), else "", which opens nothing; none without the argument.
std::optional<std::string> open_item_id(const std::vector<std::string>& argv);
// Whether `id` is written as the program writes inbox ids.
bool is_inbox_id(std::string_view id);

// The action of a notification about `item`, in the notification's
// language; none for an item there is nothing to open of. It holds the
// shell state weakly: a click after the program stopped does nothing.
std::optional<ToastAction> open_action(const App& app, const InboxItem& item);

}  // namespace tavro

#pragma once

// Opening what arrived, from a notification: the inbox item by its id.

#include <functional>
#include <optional>
#include <string>

#include "desktop/app/shell_state.hpp"

namespace tavro {

using OpenWithShell = std::function<Result<void>(const std::string& target)>;

// Opens the inbox item `id` through `open`: a received file or folder at
// its stored path, a link when it is a web address. Anything else, and an
// id the inbox no longer holds, opens nothing.
void open_inbox_item(const Inbox& inbox, const OpenWithShell& open, const std::string& id);

// The action of a notification about `item`, in the notification's
// language; none for an item there is nothing to open of. It holds the
// shell state weakly: a click after the program stopped does nothing.
std::optional<ToastAction> open_action(const App& app, const InboxItem& item);

}  // namespace tavro

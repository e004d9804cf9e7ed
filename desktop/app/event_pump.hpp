#pragma once

// Turns what the core reports into what the user sees: page events, inbox
// items, clipboard writes, opened links and notifications.

#include <memory>
#include <string_view>

#include "core/node/event.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

// The error of an incoming transfer row refused for want of disk space; the
// page knows the row by its kind, no_space, and says so in the user's
// language.
inline constexpr std::string_view no_room_error = "not enough space";

// Handles one event; never fails (every effect drops its own errors).
void handle_core_event(App& app, const CoreEvent& event);

// Handles the subscription's events one at a time, in order, on the node's
// executor until the channel closes; events lost by lagging are skipped.
void spawn_event_pump(std::shared_ptr<App> app, CoreEvents::Subscription events);

}  // namespace tavro

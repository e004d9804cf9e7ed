#pragma once

// The wire between the page and the program inside WebView2. The page's side
// (webview2_channel.js) posts each call as {id, kind, ...}; the program
// answers every call that carries an id with {kind: "reply", id, ok, value}
// or {kind: "reply", id, ok: false, error}, and sends events and
// drag-and-drop as {kind: "event", name, payload} and {kind: "drag", event}.
// Plain code: WebView2 itself stays in webview2_host.cpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/os/window_shell.hpp"

namespace tavro::os {

// Where the page lives (a virtual host WebView2 keeps to this machine): only
// documents under it may call the program, and the view goes nowhere else.
inline constexpr std::string_view page_origin = "https://tavro.localhost/";
// The picture scheme bridge.js builds addresses with.
inline constexpr std::string_view picture_origin = "tavro-asset://localhost/";

// Whether `uri` lies under `origin` (compared as written: WebView2 reports
// addresses in their canonical form).
bool is_under(std::string_view uri, std::string_view origin);
// The path of `uri` under `origin`, "/"-prefixed, still percent-encoded,
// without query or fragment; none when `uri` lies elsewhere.
std::optional<std::string> path_under(std::string_view uri, std::string_view origin);

struct PageRoutes {
  std::string app_version;
  std::function<void(std::string name, nlohmann::json args, ReplyFn reply)> invoke;
  std::function<void(bool folders, ReplyFn reply)> open_files;  // several files, or several folders
  std::function<void()> start_window_move;
  // Sends one message (JSON text) to the page. Safe from any thread: answers
  // come from wherever the command finished.
  std::function<void(std::string message)> post;
};

// Routes one message from the document at `source`. `attached_paths` are the
// paths of the files the page sent along (a drop). Every message with an id
// is answered, a refusal or a fault included; one without (a drop) is not.
void route_page_message(const PageRoutes& routes, std::string_view source, std::string_view text,
                        std::vector<std::string> attached_paths);

std::string reply_message(std::int64_t id, const CommandResult& result);
std::string event_message(std::string_view name, const nlohmann::ordered_json& payload);
std::string drag_message(const nlohmann::ordered_json& event);

}  // namespace tavro::os

#include "desktop/os/windows/page_messages.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace tavro::os {
namespace {

// Peer-supplied text may hold invalid UTF-8; it reaches the page replaced.
std::string dump(const nlohmann::ordered_json& message) {
  // The default error handler would throw on an invalid byte; this one writes the replacement
  // character.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only an integer counts: an id of "7" or 1.5 gives none, and the message is then treated as
// having no id.
std::optional<std::int64_t> id_of(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

std::string text_member(const nlohmann::json& message, const char* key) {
  auto value = message.find(key);
  return value != message.end() && value->is_string() ? value->get<std::string>() : "";
}

// A drop's position as the page measured it, in the view's physical pixels.
nlohmann::ordered_json drop_position(const nlohmann::json& message) {
  // Missing or non-numeric coordinates become 0, so {"x": 12.5} gives x 12.5 and y 0.
  auto position = message.find("position");
  if (position == message.end() || !position->is_object()) return {{"x", 0}, {"y", 0}};
  auto coordinate = [&](const char* key) -> double {
    auto value = position->find(key);
    return value != position->end() && value->is_number() ? value->get<double>() : 0.0;
  };
  return {{"x", coordinate("x")}, {"y", coordinate("y")}};
}

}  // namespace

// A plain prefix test, which relies on the origin ending in "/": without that, a longer host name
// beginning with the same text would match too.
bool is_under(std::string_view uri, std::string_view origin) { return uri.starts_with(origin); }

std::optional<std::string> path_under(std::string_view uri, std::string_view origin) {
  if (!is_under(uri, origin)) return std::nullopt;
  // The origin's final "/" goes with the prefix and is put back below: a rest of
  // "app/a%20b.js?v=2" becomes "/app/a%20b.js". With no query or fragment the search gives npos
  // and the whole rest is kept.
  std::string_view rest = uri.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return "/" + std::string(rest);
}

std::string reply_message(std::int64_t id, const CommandResult& result) {
  nlohmann::ordered_json message{{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
  if (result)
    message["value"] = *result;
  else
    message["error"] = result.error();
  return dump(message);
}

std::string event_message(std::string_view name, const nlohmann::ordered_json& payload) {
  return dump({{"kind", "event"}, {"name", name}, {"payload", payload}});
}

std::string drag_message(const nlohmann::ordered_json& event) { return dump({{"kind", "drag"}, {"event", event}}); }

void route_page_message(const PageRoutes& routes, std::string_view source, std::string_view text,
                        std::vector<std::string> attached_paths) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  auto id = id_of(message);
  std::string kind = message.is_object() ? text_member(message, "kind") : "";
  if (!is_under(source, page_origin)) {
    spdlog::warn("a call from {} was refused", source.empty() ? "an unknown page" : std::string(source));
    if (id) routes.post(reply_message(*id, std::unexpected(std::string("not allowed"))));
    return;
  }
  if (kind == "drop") {
    spdlog::debug("files dropped: {}", attached_paths.size());
    routes.post(drag_message({{"type", "drop"}, {"position", drop_position(message)}, {"paths", attached_paths}}));
    return;
  }
  if (!id) {
    spdlog::warn("a page message without an id was dropped: {}", std::string(text.substr(0, 200)));
    return;
  }
  ReplyFn answer = [post = routes.post, id = *id](CommandResult result) { post(reply_message(id, result)); };
  if (kind == "invoke") {
    auto command = message.find("command");
    if (command == message.end() || !command->is_string())
      return answer(std::unexpected(std::string("a command needs a name")));
    auto args = message.value("args", nlohmann::json::object());
    routes.invoke(command->get<std::string>(), std::move(args), std::move(answer));
  } else if (kind == "appVersion") {
    answer(nlohmann::ordered_json(routes.app_version));
  } else if (kind == "openFiles") {
    auto folders = message.value("folders", nlohmann::json(false));
    routes.open_files(folders.is_boolean() && folders.get<bool>(), std::move(answer));
  } else if (kind == "startDrag") {
    routes.start_window_move();
    answer(nlohmann::ordered_json(nullptr));
  } else if (kind == "log") {
    auto logged = message.value("text", nlohmann::json());
    spdlog::warn("page: {}", logged.is_string() ? logged.get<std::string>() : logged.dump());
    answer(nlohmann::ordered_json(nullptr));
  } else {
    answer(std::unexpected("unknown bridge message: " + std::string(text)));
  }
}

}  // namespace tavro::os

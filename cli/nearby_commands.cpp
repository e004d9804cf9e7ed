// Pairing a nearby computer by picking it and comparing six digits:
// `tavro-cli nearby` lists the devices that offer it, `tavro-cli pair
// --nearby NAME` pairs with one, and `tavro-cli code` (simple_commands.cpp)
// offers it while it waits.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <thread>

#include "cli/control.hpp"
#include "cli/nearby_commands.hpp"

namespace tavro::cli {

bool ask_about_digits(const Target& target, const nlohmann::ordered_json& event) {
  fmt::print("{} shows {} {}? [y/N] ", event.value("name", ""), event.value("digits", "").substr(0, 3),
             event.value("digits", "").substr(3));
  std::fflush(stdout);
  std::string line;
  const bool yes = std::getline(std::cin, line) && (line == "y" || line == "Y" || line == "yes");
  fmt::print("\n");
  auto connection = connect_to_program(target);
  if (!connection) return false;
  return call_or_report(*connection, "answer_comparison", {{"peer", event.value("peer", "")}, {"accepted", yes}})
      .has_value();
}

int run_nearby(const Target& target, const Args& args) {
  if (!args.empty()) return usage("nearby");
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto list = call_or_report(*connection, "nearby", nlohmann::ordered_json::object());
  if (!list) return 1;
  for (const auto& device : *list)
    fmt::print("{}  {}  {}\n", device.value("id", ""), device.value("kind", ""), device.value("name", ""));
  return 0;
}

int run_pair_nearby(const Target& target, const std::string& name) {
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto list = call_or_report(*connection, "nearby", nlohmann::ordered_json::object());
  if (!list) return 1;
  std::string id;
  int matches = 0;
  for (const auto& device : *list) {
    if (device.value("id", "") == name || device.value("name", "") == name) {
      id = device.value("id", "");
      ++matches;
    }
  }
  if (matches == 0) return report("no nearby device offers to pair as " + name + " (tavro-cli nearby lists them)");
  if (matches > 1) return report("more than one nearby device is named " + name + "; give its id");

  auto events = subscribe_to_events(target);
  if (!events) return 1;
  // The digits come as an event while the pairing call waits for the
  // answers; the question is asked beside it.
  std::thread asker([&target, id, events = std::move(*events)]() mutable {
    for (;;) {
      auto line = events.read_line();
      if (!line || !*line) return;
      const auto& event = (**line)["event"];
      if (event.value("type", "") != "comparison" || event.value("peer", "") != id) continue;
      if (event.value("state", "") == "shown") ask_about_digits(target, event);
    }
  });
  asker.detach();
  fmt::print("Pairing with {}: compare the digits on both devices...\n", name);
  std::fflush(stdout);
  auto peer = call_or_report(*connection, "pair_nearby", {{"peer", id}});
  if (!peer) return 1;
  fmt::print("Paired with {} ({})\n", peer->value("name", ""), peer->value("id", ""));
  return 0;
}

}  // namespace tavro::cli

// tavro-cli: the command-line front end. "probe" speaks to a device
// directly; every other subcommand talks to the running program through its
// control socket.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/base/path_text.hpp"
#include "desktop/control/instance_paths.hpp"
#include "desktop/os/program_arguments.hpp"

namespace {

constexpr const char* usage_text =
    "usage: tavro-cli [--data-dir DIR] COMMAND [ARGS...]\n"
    "  code                     show a pairing code and wait until a device pairs with it\n"
    "  pair CODE                pair with the device that shows CODE (\"-\": read it from stdin)\n"
    "  pair --nearby NAME       pair with a nearby computer by comparing six digits\n"
    "  nearby                   list the nearby computers that offer to pair\n"
    "  peers                    list the paired devices\n"
    "  unpair PEER              forget a paired device\n"
    "  send PEER PATH...        send files and folders, waiting until each has ended\n"
    "  send --queue PEER PATH...  queue them for delivery whenever the device can be reached\n"
    "  outbox [cancel ID]       list what waits for a device, or cancel one entry\n"
    "  send-text PEER TEXT      send a text or link\n"
    "  inbox                    list what arrived\n"
    "  events                   print the program's page events as JSON lines\n"
    "  call COMMAND [JSON-ARGS] run any command as the page does\n"
    "  quit                     end the program\n"
    "  probe TARGET HEX [--key FILE] [--timeout SECONDS]\n"
    "PEER is a device id or the name of one paired device. DIR defaults to TAVRO_DATA_DIR or the\n"
    "program's own data directory.\n";

int usage() {
  fmt::print(stderr, "{}", usage_text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::cli;
  std::vector<std::string> args = tavro::os::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  Target target;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--data-dir" && i + 1 < args.size()) {
      target.data_dir = std::filesystem::absolute(tavro::path_from_utf8(args[i + 1])).lexically_normal();
      target.data_dir_given = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (args[i].starts_with("--data-dir=")) {
      target.data_dir = std::filesystem::absolute(tavro::path_from_utf8(args[i].substr(11))).lexically_normal();
      target.data_dir_given = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (args.empty()) return usage();
  const std::string command = args.front();
  if (!args.empty()) args.erase(args.begin());
  if (command == "probe") return run_probe_command(args);
  if (command == "help" || command == "--help") {
    fmt::print("{}", usage_text);
    return 0;
  }

  static const std::map<std::string, std::function<int(const Target&, const Args&)>> commands = {
      {"code", run_code},   {"pair", run_pair}, {"nearby", run_nearby},   {"peers", run_peers},         {"unpair", run_unpair},
      {"send", run_send},   {"inbox", run_inbox}, {"send-text", run_send_text}, {"events", run_events},
      {"call", run_call},   {"quit", run_quit},   {"outbox", run_outbox},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return usage();
  if (!target.data_dir_given) {
    auto data_dir = tavro::resolve_data_directory();
    if (!data_dir) {
      fmt::print(stderr, "tavro-cli: {}\n", data_dir.error().text());
      return 1;
    }
    target.data_dir = *data_dir;
    target.data_dir_given = tavro::data_directory_overridden();
  }
  return it->second(target, args);
}

// tavro-cli probe TARGET HEX [--key FILE] [--timeout SECONDS]
//
// A protocol debugging tool. Connects to TARGET (a pairing code, or
// ID@IP:PORT) with a throw-away identity (or the 32-byte seed in FILE,
// created when missing), opens one stream, writes the bytes given in HEX,
// finishes, and prints the answer bytes in hex on the first line and how the
// stream ended on the second ("finished", "reset by peer, code N", ...).

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/control.hpp"
#include "cli/probe.hpp"
#include "core/base/hex.hpp"
#include "core/base/wire.hpp"

namespace tavro::cli {
namespace {

// A whole positive number of seconds, or none.
std::optional<std::chrono::seconds> seconds_argument(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace

int run_probe_command(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("probe");
  tavro::cli::ProbeOptions options;
  if (!tavro::is_valid_utf8(args[0])) {
    fmt::print(stderr, "tavro-cli: TARGET is not valid UTF-8\n");
    return 2;
  }
  auto target = tavro::cli::parse_probe_target(args[0]);
  if (!target) {
    fmt::print(stderr, "tavro-cli: {}\n", target.error().text());
    return 2;
  }
  options.target = *target;
  std::string hex;
  for (char c : args[1])
    if (c != ' ' && c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto bytes = tavro::hex_decode_lower(hex);
  if (!bytes) {
    fmt::print(stderr, "tavro-cli: HEX must be an even number of hexadecimal digits\n");
    return 2;
  }
  options.bytes = std::move(*bytes);
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      options.key_file = args[++i];
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      auto seconds = seconds_argument(args[++i]);
      if (!seconds) return usage("probe");
      options.timeout = *seconds;
    } else {
      return usage("probe");
    }
  }
  auto outcome = tavro::cli::probe(options);
  if (!outcome) {
    fmt::print(stderr, "tavro-cli: {}\n", outcome.error().text());
    return 1;
  }
  if (!outcome->write_error.empty()) fmt::print(stderr, "tavro-cli: sending stopped: {}\n", outcome->write_error);
  fmt::print("{}\n{}\n", tavro::hex_encode(outcome->answer), outcome->ending);
  return 0;
}

}  // namespace tavro::cli

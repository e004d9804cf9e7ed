#pragma once

// The command line of tavro-relay.

#include <expected>
#include <string>
#include <vector>

#include "relay/config.hpp"

namespace tavro::relay {

// What the command line asks for: run with a configuration, or print help.
struct Command {
  bool help = false;
  bool version = false;
  RelayConfig config;
};

// Fails with a message naming the flag that is unknown, lacks its value or
// has a value that does not parse.
std::expected<Command, std::string> parse_flags(const std::vector<std::string>& args);

// "HOST:PORT" or "[V6]:PORT".
std::expected<HostPort, std::string> parse_host_port(std::string_view text);

std::string usage();

}  // namespace tavro::relay

#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro::cli {

// "ID@IP:PORT" (ID in hex or base32) or a pairing code.
Result<NodeAddress> parse_probe_target(std::string_view text);

struct ProbeOutcome {
  std::vector<std::uint8_t> answer;  // every byte the peer sent back
  std::string ending;                // "finished", or how the stream ended otherwise
  std::string write_error;           // why sending stopped early, when it did
};

struct ProbeOptions {
  NodeAddress target;
  std::vector<std::uint8_t> bytes;
  std::optional<std::filesystem::path> key_file;  // none: a throw-away identity
  std::chrono::seconds timeout{40};
};

// Connects, opens one stream, writes `bytes`, finishes, and collects the
// answer until the stream ends. Fails when no connection could be made.
Result<ProbeOutcome> probe(const ProbeOptions& options);

}  // namespace tavro::cli

#pragma once

// A firewall that drops the program's UDP traffic leaves the device
// unreachable without a word: on Windows, a "Block" answer to the first
// start's prompt, or a network marked Public. Some time after start, with
// devices paired and not one datagram come in on the program's own socket,
// a warning in the log says so and what to do about it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavro {

struct App;

// The warning after `waited` with `datagrams` received and `paired` devices
// paired on `port`; none when something arrived or nothing is paired.
std::optional<std::string> quiet_socket_warning(std::uint64_t datagrams, std::size_t paired, std::uint16_t port,
                                                std::chrono::seconds waited);

// Looks once, `after` the call (two minutes at start).
void spawn_quiet_socket_watch(std::shared_ptr<App> app, std::chrono::seconds after);

}  // namespace tavro

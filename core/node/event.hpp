#pragma once

// What the core reports to the rest of the program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/async/broadcast.hpp"
#include "core/base/error.hpp"
#include "core/base/error_code.hpp"
#include "core/base/failure_kind.hpp"
#include "core/base/peer_id.hpp"
#include "core/node/transfer_id.hpp"
#include "core/peers/peers.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

namespace core_event {
struct ContentReceived {
  PeerId peer;
  ContentKind kind = ContentKind::Text;
  std::string text;
};
struct TransferStarted {
  TransferId id{};
  PeerId peer;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  bool outgoing = false;
  bool clipboard = false;  // a clipboard picture rather than a file
};
struct TransferProgress {
  TransferId id{};
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
};
struct FileReceived {
  TransferId id{};
  PeerId peer;
  std::filesystem::path path;
  std::uint64_t size = 0;  // of what travelled (a folder's archive)
  bool clipboard = false;
  bool folder = false;  // a folder unpacked at `path`
};
struct TransferCompleted {
  TransferId id{};
  PeerId peer;
};
struct TransferFailed {
  TransferId id{};
  std::string message;                    // for the user
  FailureKind kind = FailureKind::other;  // for what decides on the failure
};
// An offered file refused because the receive folder's file system lacks
// room for the bytes still to come.
struct NoRoomForFile {
  TransferId id{};
  PeerId peer;
  std::string name;
  std::uint64_t needed = 0;  // bytes still to come
  std::uint64_t usable = 0;  // free beyond the margin kept for the system
};
struct RequestRefused {
  PeerId peer;
  ErrorCode reason = ErrorCode::NotPaired;
};
struct PeerPaired {
  PairedPeer peer;
};
// A paired device showed itself: it connected to this device, or local
// discovery heard it. What waits for it may go now.
struct PeerSeen {
  PeerId peer;
};
// A relay connection came (back) up: devices reached through it may be
// reachable again.
struct RelayConnected {};
// A comparison of six digits with a nearby device: the digits to show and
// ask the user about, and how it ended (every failed one is shown).
struct ComparisonShown {
  PeerId peer;
  DeviceInfo device;
  std::string digits;
  bool initiator = false;
};
struct ComparisonEnded {
  PeerId peer;
  bool paired = false;
  std::string message;  // why not, when not paired
};
}  // namespace core_event

struct CoreEvent {
  using ContentReceived = core_event::ContentReceived;
  using TransferStarted = core_event::TransferStarted;
  using TransferProgress = core_event::TransferProgress;
  using FileReceived = core_event::FileReceived;
  using TransferCompleted = core_event::TransferCompleted;
  using TransferFailed = core_event::TransferFailed;
  using NoRoomForFile = core_event::NoRoomForFile;
  using RequestRefused = core_event::RequestRefused;
  using PeerPaired = core_event::PeerPaired;
  using PeerSeen = core_event::PeerSeen;
  using RelayConnected = core_event::RelayConnected;
  using ComparisonShown = core_event::ComparisonShown;
  using ComparisonEnded = core_event::ComparisonEnded;
  std::variant<ContentReceived, TransferStarted, TransferProgress, FileReceived, TransferCompleted, TransferFailed,
               NoRoomForFile, RequestRefused, PeerPaired, PeerSeen, RelayConnected, ComparisonShown, ComparisonEnded>
      value;
};

// A transfer's failure as the rest of the program receives it: the error's
// text and its kind.
inline CoreEvent transfer_failed(const TransferId& id, const Error& error) {
  return CoreEvent{CoreEvent::TransferFailed{id, error.text(), error.failure_kind()}};
}

inline constexpr std::size_t core_event_capacity = 1024;
using CoreEvents = Broadcast<CoreEvent>;

// What a subscriber that falls behind may lose: progress, which the next
// progress or the transfer's end makes up for, refusals, which any device
// can raise at will and which nothing shows, and the hints that a device or
// a relay is back, which only hurry what is retried anyway. Everything else
// ends up in the inbox or ends a transfer's row, so it is kept however far
// behind the subscriber is.
inline bool core_event_must_keep(const CoreEvent& event) {
  return !std::holds_alternative<CoreEvent::TransferProgress>(event.value) &&
         !std::holds_alternative<CoreEvent::RequestRefused>(event.value) &&
         !std::holds_alternative<CoreEvent::PeerSeen>(event.value) &&
         !std::holds_alternative<CoreEvent::RelayConnected>(event.value);
}

}  // namespace tavro

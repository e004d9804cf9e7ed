#pragma once

// The X11 side of the clipboard, shared by the files that read, serve and
// watch it. Everything here runs on the clipboard's own thread, which alone
// uses its X connection.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/os/clipboard.hpp"
#include "desktop/clipboard/rgba_image.hpp"

// After our own headers: Xlib defines names such as None and Success.
#include <X11/Xlib.h>

namespace tavro::os::x11 {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Atoms {
  Atom clipboard, targets, timestamp, incr, atom, integer;
  Atom utf8_string, string, text, compound_text, text_plain_utf8, text_plain;
  Atom png, bmp, x_bmp, x_ms_bmp;
  Atom exclude_marker, viewer_ignore_marker, password_hint;
  Atom reply_property, time_property;
};

// What this program offers while it owns the clipboard: the bytes, or how
// to make them when a program first asks.
struct Offer {
  Atom type = None;
  std::shared_ptr<const Bytes> data;
  std::function<Bytes()> make;
};

struct Owned {
  Time time = CurrentTime;
  std::optional<std::string> text;
  std::shared_ptr<const ClipboardPicture> image;
  std::map<Atom, Offer> targets;
};

// A large answer given to one requestor in pieces (the INCR protocol).
struct OutgoingTransfer {
  Window requestor = None;
  Atom property = None;
  Offer offer;
  std::size_t sent = 0;
  bool finished = false;  // the closing empty piece is written
  Clock::time_point last_activity;
};

struct Connection {
  Display* display = nullptr;
  Window window = None;
  Atoms atoms{};
  int xfixes_event_base = 0;
  std::size_t chunk_bytes = 0;  // the largest property written at once
  bool broken = false;          // the connection to the server is lost

  std::optional<Owned> owned;     // served while we own the clipboard
  std::optional<Owned> last_own;  // what our latest ownership put there
  bool owning = false;
  std::vector<OutgoingTransfer> outgoing;
  // Clipboard changes seen while a read waited, handled after it.
  std::deque<XEvent> deferred;
};

// How long a read waits for the owner's next answer.
inline constexpr std::chrono::seconds reply_timeout{5};
// Outgoing pieces a requestor has stopped taking are dropped after this.
inline constexpr std::chrono::seconds transfer_timeout{10};

Atoms intern_atoms(Display* display);

// Waits for the next event that `wanted` accepts, serving every other event
// meanwhile (clipboard changes are put aside in `deferred`). None after
// `deadline`, or when the connection breaks.
std::optional<XEvent> wait_for_event(Connection& c, const std::function<bool(const XEvent&)>& wanted,
                                     Clock::time_point deadline);

// Handles an event that no read waits for: requests for what we own, the
// INCR pieces, losing the clipboard.
void serve_event(Connection& c, const XEvent& event);
// Drops outgoing transfers whose requestor went quiet.
void expire_transfers(Connection& c);

// Takes the clipboard with `owned` as its content. False when the server
// did not make us the owner.
bool take_ownership(Connection& c, Owned owned);

// The content of the clipboard in `target` as its owner converts it: the
// reply's type and bytes (for format 32, one 32-bit value per item). None
// when the owner refuses, goes quiet, or sends more than `max_bytes`.
struct Reply {
  Atom type = None;
  int format = 8;
  Bytes bytes;
};
std::optional<Reply> convert_selection(Connection& c, Atom target, Time time, std::size_t max_bytes);

// The change that another program's window `owner` made by taking the
// clipboard at `time`; its functions ask that program and must be called on
// this thread while `c` lives. Once `owner` has lost the clipboard, the
// change reads as empty: what is there belongs to the next change.
ClipboardChange foreign_change(Connection& c, Window owner, Time time);
// The change our own ownership made: its content, read without asking.
ClipboardChange own_change(const Owned& owned);
// The clipboard's text: ours when we own it, else asked of its owner.
std::optional<std::string> current_text(Connection& c);

}  // namespace tavro::os::x11

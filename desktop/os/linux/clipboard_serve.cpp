// Owning the clipboard: taking it with a proper timestamp, answering other
// programs' requests, and giving large answers in pieces (INCR).

#include <algorithm>

#include "desktop/os/linux/x11_clipboard.hpp"

#include <X11/Xatom.h>

namespace tavro::os::x11 {
namespace {

// The server's time now, learnt from a property change on our window: a
// selection must be taken with a real timestamp, not CurrentTime.
std::optional<Time> server_time(Connection& c) {
  // Appending no items leaves the property's content as it was but still raises a PropertyNotify,
  // whose time is the server's.
  XChangeProperty(c.display, c.window, c.atoms.time_property, c.atoms.atom, 32, PropModeAppend, nullptr, 0);
  auto event = wait_for_event(
      c,
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == c.window && e.xproperty.atom == c.atoms.time_property;
      },
      Clock::now() + reply_timeout);
  if (!event) return std::nullopt;
  return event->xproperty.time;
}

// A property of None tells the requestor that it was refused. Otherwise the event must come after
// the property has been written, since the requestor reads it on receipt.
void notify(Connection& c, const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = c.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(c.display, request.requestor, False, NoEventMask, &reply);
}

void put_atoms(Connection& c, Window w, Atom property, const std::vector<Atom>& atoms) {
  // Xlib expects format 32 data as C longs, whatever their size.
  std::vector<long> values(atoms.begin(), atoms.end());
  XChangeProperty(c.display, w, property, c.atoms.atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// Whether the request can be answered: it names the clipboard we own, at or
// after the time we took it.
bool answerable(const Connection& c, const XSelectionRequestEvent& request) {
  if (!c.owning || !c.owned || request.selection != c.atoms.clipboard) return false;
  return request.time == CurrentTime || request.time >= c.owned->time;
}

void answer(Connection& c, const XSelectionRequestEvent& request) {
  // Requestors from before ICCCM name no property: the target serves as one.
  Atom property = request.property == None ? request.target : request.property;
  if (!answerable(c, request)) return notify(c, request, None);
  Owned& owned = *c.owned;
  if (request.target == c.atoms.targets) {
    std::vector<Atom> list = {c.atoms.targets, c.atoms.timestamp};
    for (const auto& [target, offer] : owned.targets) list.push_back(target);
    put_atoms(c, request.requestor, property, list);
    return notify(c, request, property);
  }
  if (request.target == c.atoms.timestamp) {
    long time = static_cast<long>(owned.time);
    XChangeProperty(c.display, request.requestor, property, c.atoms.integer, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return notify(c, request, property);
  }
  auto found = owned.targets.find(request.target);
  if (found == owned.targets.end()) return notify(c, request, None);
  Offer& offer = found->second;
  if (!offer.data) offer.data = std::make_shared<const Bytes>(offer.make());
  if (offer.data->size() <= c.chunk_bytes) {
    XChangeProperty(c.display, request.requestor, property, offer.type, 8, PropModeReplace, offer.data->data(),
                    static_cast<int>(offer.data->size()));
    return notify(c, request, property);
  }
  // Too large for one property: announce the size, then hand out a piece
  // each time the requestor deletes the last one.
  XSelectInput(c.display, request.requestor, PropertyChangeMask);
  long size = static_cast<long>(offer.data->size());
  XChangeProperty(c.display, request.requestor, property, c.atoms.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  c.outgoing.push_back(OutgoingTransfer{request.requestor, property, offer, 0, false, Clock::now()});
  notify(c, request, property);
}

// Call it after the transfer has left the list: the event selection is per window, and other
// transfers to the same requestor still need it.
void stop_watching(Connection& c, Window requestor) {
  bool others = std::any_of(c.outgoing.begin(), c.outgoing.end(),
                            [&](const OutgoingTransfer& t) { return t.requestor == requestor; });
  if (!others) XSelectInput(c.display, requestor, NoEventMask);
}

// Runs when a requestor deletes a property. With chunks of 1 MiB, 2.5 MiB go out as 1, 1, 0.5 and
// 0 MiB; deleting the empty piece then removes the transfer. Events that match no transfer are
// ignored.
void next_piece(Connection& c, const XPropertyEvent& event) {
  auto it = std::find_if(c.outgoing.begin(), c.outgoing.end(), [&](const OutgoingTransfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == c.outgoing.end()) return;
  if (it->finished) {
    // Copied out because erasing invalidates the iterator.
    Window requestor = it->requestor;
    c.outgoing.erase(it);
    return stop_watching(c, requestor);
  }
  const Bytes& data = *it->offer.data;
  std::size_t length = std::min(c.chunk_bytes, data.size() - it->sent);
  XChangeProperty(c.display, it->requestor, it->property, it->offer.type, 8, PropModeReplace, data.data() + it->sent,
                  static_cast<int>(length));
  it->sent += length;
  it->finished = length == 0;  // the empty piece closes the transfer
  it->last_activity = Clock::now();
}

}  // namespace

bool take_ownership(Connection& c, Owned owned) {
  auto time = server_time(c);
  if (!time) return false;
  owned.time = *time;
  XSetSelectionOwner(c.display, c.atoms.clipboard, c.window, *time);
  // The server ignores a request older than the last change of owner and reports no error, so the
  // owner is asked for.
  if (XGetSelectionOwner(c.display, c.atoms.clipboard) != c.window) return false;
  c.owned = std::move(owned);
  // SelectionClear resets the owned content but not this copy, by which run() recognises the
  // change notice of our own write.
  c.last_own = c.owned;
  c.owning = true;
  return true;
}

// Called from the main loop and from wait_for_event(), so other programs are served even while a
// read is under way.
void serve_event(Connection& c, const XEvent& event) {
  switch (event.type) {
    case SelectionRequest: answer(c, event.xselectionrequest); return;
    case SelectionClear:
      if (event.xselectionclear.selection == c.atoms.clipboard) {
        c.owning = false;
        c.owned.reset();
      }
      return;
    case PropertyNotify:
      // Deletions on our own window come from reading replies and are not part of an outgoing
      // transfer.
      if (event.xproperty.state == PropertyDelete && event.xproperty.window != c.window) next_piece(c, event.xproperty);
      return;
    default: return;
  }
}

void expire_transfers(Connection& c) {
  auto now = Clock::now();
  std::vector<Window> dropped;
  std::erase_if(c.outgoing, [&](const OutgoingTransfer& t) {
    if (now - t.last_activity < transfer_timeout) return false;
    dropped.push_back(t.requestor);
    return true;
  });
  // Left until the list is final, because stop_watching() looks in it for transfers that remain; a
  // window listed twice does no harm.
  for (Window w : dropped) stop_watching(c, w);
}

}  // namespace tavro::os::x11

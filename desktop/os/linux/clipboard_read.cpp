// Reading the clipboard from the program that owns it, including answers
// given in pieces (INCR), and what a change holds: markers, text, picture.

#include <algorithm>

#include "core/base/utf8_lossy.hpp"
#include "desktop/clipboard/bmp_codec.hpp"
#include "desktop/os/linux/x11_clipboard.hpp"
#include "desktop/clipboard/png_codec.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tavro::os::x11 {
namespace {

// Copied text beyond this is not read (sync takes at most 1,000,000 bytes).
constexpr std::size_t max_text_bytes = 64 * 1024 * 1024;
// Pictures on this computer's own clipboard: the file bytes and the pixels.
constexpr std::size_t max_picture_bytes = 512 * 1024 * 1024;

// Xlib hands format 32 items over as C longs, which take 8 bytes each on 64-bit Linux, although
// the property itself stores 4.
std::size_t item_size(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

struct Property {
  Atom type = None;
  int format = 8;
  Bytes bytes;
  bool complete = true;  // false when more was there than asked for
};

std::optional<Property> take_property(Connection& c, std::size_t max_bytes) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long longs = static_cast<long>(std::min<std::size_t>(max_bytes / 4 + 1, 0x7fffffff));
  if (XGetWindowProperty(c.display, c.window, c.atoms.reply_property, 0, longs, True, AnyPropertyType, &type, &format,
                         &items, &after, &data) != Success)
    return std::nullopt;
  Property p;
  p.type = type;
  p.format = format == 0 ? 8 : format;
  if (data != nullptr) {
    p.bytes.assign(data, data + items * item_size(p.format));
    XFree(data);
  }
  p.complete = after == 0;
  // The read deletes the property only when it reached the end; a remainder is removed here so
  // that it does not linger.
  if (!p.complete) XDeleteProperty(c.display, c.window, c.atoms.reply_property);
  return p;
}

// Only new values count: taking a piece deletes the property, which raises an event for the same
// atom with the state PropertyDelete.
bool is_new_reply_piece(const Connection& c, const XEvent& e) {
  return e.type == PropertyNotify && e.xproperty.window == c.window && e.xproperty.atom == c.atoms.reply_property &&
         e.xproperty.state == PropertyNewValue;
}

// The pieces that follow an INCR answer, until the empty one.
std::optional<Reply> read_pieces(Connection& c, std::size_t max_bytes) {
  Reply reply;
  for (;;) {
    // The time limit starts afresh for each piece, so a long transfer may go on while its owner
    // keeps answering. A pause beyond it discards what has arrived, so part of the content is not
    // passed off as the whole.
    auto event = wait_for_event(
        c, [&](const XEvent& e) { return is_new_reply_piece(c, e); }, Clock::now() + reply_timeout);
    if (!event) return std::nullopt;
    auto piece = take_property(c, max_bytes - reply.bytes.size());
    if (!piece || !piece->complete) return std::nullopt;
    if (piece->bytes.empty()) return reply;
    reply.type = piece->type;
    reply.format = piece->format;
    reply.bytes.insert(reply.bytes.end(), piece->bytes.begin(), piece->bytes.end());
  }
}

// An answer of another format gives an empty list, which offered() counts as an owner that offers
// nothing, not as one that did not answer.
std::vector<Atom> atoms_of(const Reply& reply) {
  std::vector<Atom> out;
  if (reply.format != 32) return out;
  for (std::size_t at = 0; at + sizeof(long) <= reply.bytes.size(); at += sizeof(long)) {
    long value = 0;
    std::copy_n(reply.bytes.data() + at, sizeof(long), reinterpret_cast<std::uint8_t*>(&value));
    out.push_back(static_cast<Atom>(value));
  }
  return out;
}

// Latin-1 bytes equal their code points, so from 0x80 up each takes two bytes: 0xe9 gives 0xc0 | 3
// = c3 and 0x80 | 0x29 = a9.
std::string latin1_to_utf8(const Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

std::optional<std::string> compound_text_to_utf8(Connection& c, const Reply& reply) {
  XTextProperty property{const_cast<unsigned char*>(reply.bytes.data()), reply.type, 8, reply.bytes.size()};
  char** list = nullptr;
  int count = 0;
  // Negative results are failures; a positive one counts characters that could not be converted,
  // and the list is still usable.
  if (Xutf8TextPropertyToTextList(c.display, &property, &list, &count) < Success || list == nullptr)
    return std::nullopt;
  std::string out;
  for (int i = 0; i < count; ++i) out += list[i];
  XFreeStringList(list);
  return out;
}

// Goes by the type the owner answered with, not by the target asked for, because TEXT may be
// answered in an encoding of the owner's choice. Text ends at its first NUL, and utf8_lossy()
// deals with ill-formed UTF-8.
std::optional<std::string> text_of(Connection& c, const Reply& reply) {
  const Atoms& a = c.atoms;
  std::string text;
  if (reply.format != 8) return std::nullopt;
  if (reply.type == a.string) {
    text = latin1_to_utf8(reply.bytes);
  } else if (reply.type == a.compound_text) {
    auto converted = compound_text_to_utf8(c, reply);
    if (!converted) return std::nullopt;
    text = std::move(*converted);
  } else if (reply.type == a.utf8_string || reply.type == a.text_plain_utf8 || reply.type == a.text_plain) {
    text.assign(reply.bytes.begin(), reply.bytes.end());
  } else {
    return std::nullopt;
  }
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return utf8_lossy(text);
}

// What a foreign change has read so far, so each piece is asked for once.
struct ForeignContent {
  Connection* c = nullptr;
  Time time = CurrentTime;
  Window owner = None;                                      // None: whoever owns it now
  std::optional<std::optional<std::vector<Atom>>> targets;  // outer: asked yet; inner: answered

  // Asks for the target list once and remembers a failure too, so an owner that does not answer
  // costs one reply timeout here, not one for each question.
  const std::optional<std::vector<Atom>>& offered() {
    if (!targets) {
      auto reply = convert_selection(*c, c->atoms.targets, time, 64 * 1024);
      targets = reply ? std::optional(atoms_of(*reply)) : std::nullopt;
    }
    return *targets;
  }
  bool offers(Atom target) {
    const auto& list = offered();
    return list && std::find(list->begin(), list->end(), target) != list->end();
  }

  // Content read after its owner lost the clipboard may come from the next
  // owner, whose change is handled next: it belongs to that change.
  bool still_owned() const { return owner == None || XGetSelectionOwner(c->display, c->atoms.clipboard) == owner; }

  // The first two markers count by being offered at all; the password hint counts only with the
  // exact value "secret".
  bool excluded() {
    const Atoms& a = c->atoms;
    if (offers(a.exclude_marker) || offers(a.viewer_ignore_marker)) return true;
    if (!offers(a.password_hint)) return false;
    auto hint = convert_selection(*c, a.password_hint, time, 1024);
    return hint && std::string(hint->bytes.begin(), hint->bytes.end()) == "secret";
  }

  std::optional<std::string> text() {
    const Atoms& a = c->atoms;
    std::vector<Atom> order = {a.utf8_string, a.text_plain_utf8, a.string, a.text, a.compound_text, a.text_plain};
    // An owner that cannot list its targets may still convert to text.
    if (!offered()) order = {a.utf8_string, a.string};
    for (Atom target : order) {
      if (offered() && !offers(target)) continue;
      auto reply = convert_selection(*c, target, time, max_text_bytes);
      if (!reply) continue;
      if (auto converted = text_of(*c, *reply)) {
        // Checked after the read, since the owner may change during it; the other targets would
        // then come from the new owner as well, so the search ends.
        if (!still_owned()) return std::nullopt;
        return converted;
      }
    }
    return std::nullopt;
  }

  std::optional<ClipboardPicture> image() {
    auto picture = any_picture();
    if (!picture || !still_owned()) return std::nullopt;
    return picture;
  }

  std::optional<ClipboardPicture> any_picture() {
    const Atoms& a = c->atoms;
    if (offers(a.png)) {
      if (auto reply = convert_selection(*c, a.png, time, max_picture_bytes)) {
        if (auto picture = decode_png(reply->bytes, max_picture_bytes))
          return ClipboardPicture{std::move(*picture), std::move(reply->bytes)};
      }
    }
    for (Atom bitmap : {a.bmp, a.x_bmp, a.x_ms_bmp}) {
      if (!offers(bitmap)) continue;
      auto reply = convert_selection(*c, bitmap, time, max_picture_bytes);
      if (!reply) continue;
      if (auto picture = decode_bmp(reply->bytes, max_picture_bytes)) return ClipboardPicture{std::move(*picture), {}};
    }
    return std::nullopt;
  }
};

}  // namespace

// Has the owner write the selection, converted to the target, to the reply property of our window,
// and waits for its notice. There is one such property, so conversions must run one after another
// on the watcher thread; a leftover is deleted first. An empty result covers a refusal, a timeout
// and a single answer over the limit.
std::optional<Reply> convert_selection(Connection& c, Atom target, Time time, std::size_t max_bytes) {
  if (c.broken) return std::nullopt;
  XDeleteProperty(c.display, c.window, c.atoms.reply_property);
  XConvertSelection(c.display, c.atoms.clipboard, target, c.atoms.reply_property, c.window, time);
  auto notified = wait_for_event(
      c,
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == c.window &&
               e.xselection.selection == c.atoms.clipboard && e.xselection.target == target;
      },
      Clock::now() + reply_timeout);
  if (!notified || notified->xselection.property == None) return std::nullopt;
  auto first = take_property(c, max_bytes);
  if (!first || !first->complete) return std::nullopt;
  // Taking the INCR announcement has already deleted it, which is the owner's signal to send the
  // first piece.
  if (first->type == c.atoms.incr) return read_pieces(c, max_bytes);
  return Reply{first->type, first->format, std::move(first->bytes)};
}

// Nothing is read until one of the three functions is called, and they share one ForeignContent,
// so the target list is fetched once. They use the connection directly and so belong on the
// watcher thread, while the connection exists.
ClipboardChange foreign_change(Connection& c, Window owner, Time time) {
  auto content = std::make_shared<ForeignContent>();
  content->c = &c;
  content->time = time;
  content->owner = owner;
  return ClipboardChange{[content] { return content->excluded(); }, [content] { return content->text(); },
                         [content] { return content->image(); }};
}

ClipboardChange own_change(const Owned& owned) {
  auto text = owned.text;
  auto image = owned.image;
  return ClipboardChange{[] { return false; }, [text] { return text; },
                         [image]() -> std::optional<ClipboardPicture> {
                           if (!image) return std::nullopt;
                           return *image;
                         }};
}

std::optional<std::string> current_text(Connection& c) {
  if (c.owning && c.owned) {
    auto text = c.owned->text;
    // find() gives npos, the largest size, when there is no NUL, so min() then keeps the full
    // length; a NUL at index 2 of 5 bytes cuts the text to 2.
    if (text) text->resize(std::min(text->size(), text->find('\0')));
    return text;
  }
  // Time and owner keep their defaults, so whoever holds the clipboard is asked and still_owned()
  // does not object.
  ForeignContent content;
  content.c = &c;
  return content.text();
}

}  // namespace tavro::os::x11

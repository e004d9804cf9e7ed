// The clipboard on X11: a connection and a hidden window of its own, served
// by the thread "tavro-clipboard". XFixes tells it of every new owner of the
// CLIPBOARD selection; other threads hand it work through a queue.

#include "desktop/os/clipboard.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/clipboard/bmp_codec.hpp"
#include "desktop/os/linux/x11_clipboard.hpp"
#include "desktop/clipboard/png_codec.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

namespace tavro::os {

using x11::Clock;
using Job = std::function<void(x11::Connection&)>;

// The watcher thread alone uses the connection once it runs; other threads only queue jobs and
// write to wake_fd. The destructor touches the connection again, but only after joining the
// thread.
struct SystemClipboard {
  x11::Connection connection;
  int wake_fd = -1;
  std::thread thread;

  std::mutex lock;  // guards the fields below
  std::deque<Job> jobs;
  bool stopping = false;
  ClipboardChanged handler;

  ~SystemClipboard();
  void post(Job job);
  void run();
};

namespace x11 {
namespace {

// Errors on our own connections (a requestor window that vanished mid
// transfer, say) are expected and dropped; others go to whoever handled
// them before us.
std::mutex displays_lock;
std::set<Display*> our_displays;
XErrorHandler earlier_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard guard(displays_lock);
    if (our_displays.contains(display)) {
      spdlog::debug("X error {} on the clipboard connection", static_cast<int>(error->error_code));
      return 0;
    }
  }
  return earlier_handler != nullptr ? earlier_handler(display, error) : 0;
}

// Xlib's own handler for a lost connection ends the process; ours returns
// for our connections, which then end only the watcher.
XIOErrorHandler earlier_io_handler = nullptr;

// Returning does not by itself keep the process alive: Xlib then calls the connection's exit
// handler, which connect() sets to on_connection_lost.
int on_io_error(Display* display) {
  {
    std::lock_guard guard(displays_lock);
    if (our_displays.contains(display)) return 0;
  }
  return earlier_io_handler != nullptr ? earlier_io_handler(display) : 0;
}

// A windowed program opens its own display first, so these chain to the
// handlers its toolkit installed.
void install_error_handler(Display* display) {
  std::lock_guard guard(displays_lock);
  if (our_displays.empty()) {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    // Our handlers stay installed after the last display is forgotten, so the next first display
    // may get on_x_error itself back as the previous one. Saving that would make the handler call
    // itself without end.
    if (previous != on_x_error) earlier_handler = previous;
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    if (previous_io != on_io_error) earlier_io_handler = previous_io;
  }
  our_displays.insert(display);
}

void forget_display(Display* display) {
  std::lock_guard guard(displays_lock);
  our_displays.erase(display);
}

// A lost server connection ends the watcher, not the process.
void on_connection_lost(Display*, void* data) { static_cast<Connection*>(data)->broken = true; }

bool is_clipboard_change(const Connection& c, const XEvent& e) {
  return e.type == c.xfixes_event_base + XFixesSelectionNotify &&
         reinterpret_cast<const XFixesSelectionNotifyEvent&>(e).selection == c.atoms.clipboard;
}

}  // namespace

// Asks for all names in one round trip. Names and fields are paired by position alone, so an
// addition must go at the same place in both lists; a field without a name would read past the
// atoms array.
Atoms intern_atoms(Display* display) {
  const char* names[] = {"CLIPBOARD",
                         "TARGETS",
                         "TIMESTAMP",
                         "INCR",
                         "ATOM",
                         "INTEGER",
                         "UTF8_STRING",
                         "STRING",
                         "TEXT",
                         "COMPOUND_TEXT",
                         "text/plain;charset=utf-8",
                         "text/plain",
                         "image/png",
                         "image/bmp",
                         "image/x-bmp",
                         "image/x-MS-bmp",
                         "ExcludeClipboardContentFromMonitorProcessing",
                         "Clipboard Viewer Ignore",
                         "x-kde-passwordManagerHint",
                         "TAVRO_CLIPBOARD",
                         "TAVRO_TIME"};
  constexpr int count = sizeof(names) / sizeof(names[0]);
  Atom atoms[count];
  XInternAtoms(display, const_cast<char**>(names), count, False, atoms);
  int i = 0;
  Atoms a{};
  for (Atom* field : {&a.clipboard,
                      &a.targets,
                      &a.timestamp,
                      &a.incr,
                      &a.atom,
                      &a.integer,
                      &a.utf8_string,
                      &a.string,
                      &a.text,
                      &a.compound_text,
                      &a.text_plain_utf8,
                      &a.text_plain,
                      &a.png,
                      &a.bmp,
                      &a.x_bmp,
                      &a.x_ms_bmp,
                      &a.exclude_marker,
                      &a.viewer_ignore_marker,
                      &a.password_hint,
                      &a.reply_property,
                      &a.time_property})
    *field = atoms[i++];
  return a;
}

// Returns the first event that wanted() accepts, or none once the deadline passes or the
// connection breaks. Requests for our own content are still answered meanwhile, so a program that
// reads from us while we read from it gets its answer.
std::optional<XEvent> wait_for_event(Connection& c, const std::function<bool(const XEvent&)>& wanted,
                                     Clock::time_point deadline) {
  for (;;) {
    if (c.broken) return std::nullopt;
    while (!c.broken && XPending(c.display) > 0) {
      XEvent event;
      XNextEvent(c.display, &event);
      if (wanted(event)) return event;
      // Changes are put aside, not handled here: the change handler could start another read,
      // which would use the same reply property as the one being waited for. The main loop takes
      // them up later, in order.
      if (is_clipboard_change(c, event))
        c.deferred.push_back(event);
      else
        serve_event(c, event);
    }
    if (c.broken) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    XFlush(c.display);
    pollfd fd{ConnectionNumber(c.display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

}  // namespace x11

namespace {

std::shared_ptr<const x11::Bytes> share(x11::Bytes bytes) {
  return std::make_shared<const x11::Bytes>(std::move(bytes));
}

// Two-byte sequences led by 0xc2 or 0xc3 are exactly U+0080 to U+00FF. For é, c3 a9, the result is
// (3 << 6) | 0x29 = 0xe9. Other characters beyond ASCII become one '?' each, so € (e2 82 ac) gives
// a single '?'.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f)));
      i += 2;
    } else {
      // Not in Latin-1: skip the whole character.
      out.push_back('?');
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

x11::Owned owned_text(const x11::Atoms& a, std::string text) {
  x11::Owned owned;
  auto utf8 = share(x11::Bytes(text.begin(), text.end()));
  auto latin1 = to_latin1(text);
  owned.targets[a.utf8_string] = {a.utf8_string, utf8, {}};
  owned.targets[a.text_plain_utf8] = {a.text_plain_utf8, utf8, {}};
  owned.targets[a.text] = {a.utf8_string, utf8, {}};
  owned.targets[a.string] = {a.string, share(x11::Bytes(latin1.begin(), latin1.end())), {}};
  owned.text = std::move(text);
  return owned;
}

// The PNG is served as it came; the bitmap, which few programs ask for, is
// made from the pixels when one first does.
std::optional<x11::Owned> owned_image(const x11::Atoms& a, ClipboardPicture picture) {
  if (picture.png.empty()) {
    auto png = encode_png(picture.image);
    if (!png) return std::nullopt;
    picture.png = std::move(*png);
  }
  x11::Owned owned;
  owned.targets[a.png] = {a.png, share(picture.png), {}};
  auto shared = std::make_shared<const ClipboardPicture>(std::move(picture));
  owned.targets[a.bmp] = {a.bmp, nullptr, [shared] { return encode_bmp(shared->image); }};
  owned.image = std::move(shared);
  return owned;
}

Result<void> connect(x11::Connection& c) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("cannot open display: DISPLAY is not set");
  c.display = XOpenDisplay(name);
  if (c.display == nullptr) return fail(std::string("cannot open display ") + name);
  x11::install_error_handler(c.display);
  // Xlib keeps the address of the connection, so it must not move while the display is open.
  XSetIOErrorExitHandler(c.display, x11::on_connection_lost, &c);
  int error_base = 0;
  if (!XFixesQueryExtension(c.display, &c.xfixes_event_base, &error_base))
    return fail(std::string("display ") + name + " has no XFixes extension");
  c.atoms = x11::intern_atoms(c.display);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  // Never mapped, the window serves as owner, requestor and holder of the reply and time
  // properties. Property events must be selected, because server_time() and the reading of pieces
  // wait for them.
  c.window = XCreateWindow(c.display, DefaultRootWindow(c.display), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &attributes);
  XFixesSelectSelectionInput(c.display, c.window, c.atoms.clipboard, XFixesSetSelectionOwnerNotifyMask);
  long max_request = XExtendedMaxRequestSize(c.display);
  // Zero means the server lacks big requests, and the ordinary limit applies. Both limits count
  // four-byte units: 65535 units are 262140 bytes, which gives chunks of 131070 bytes, while much
  // larger limits stop at 1 MiB.
  if (max_request == 0) max_request = XMaxRequestSize(c.display);
  // Well below the largest request, and small enough that a transfer in
  // pieces does not keep the thread from others for long.
  c.chunk_bytes = std::min<std::size_t>(static_cast<std::size_t>(max_request) * 4 / 2, 1024 * 1024);
  XFlush(c.display);
  return {};
}

}  // namespace

void SystemClipboard::post(Job job) {
  {
    std::lock_guard guard(lock);
    if (stopping) return;
    jobs.push_back(std::move(job));
  }
  std::uint64_t one = 1;
  (void)::write(wake_fd, &one, sizeof one);
}

void SystemClipboard::run() {
  pthread_setname_np(pthread_self(), "tavro-clipboard");
  x11::Connection& c = connection;
  auto handle_change = [&](const XEvent& event) {
    const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // The handler is copied under the lock and called without it, so it may itself post work or
    // replace the handler.
    ClipboardChanged current;
    {
      std::lock_guard guard(lock);
      current = handler;
    }
    spdlog::debug("clipboard taken by window {:#x}", notice.owner);
    if (!current || notice.owner == None) return;
    // A notice whose timestamp is not that of the latest write belongs to one already replaced,
    // and is dropped.
    if (notice.owner == c.window) {
      // Our own write: its content is what we hold, no need to ask.
      if (c.last_own && c.last_own->time == notice.selection_timestamp) current(x11::own_change(*c.last_own));
      return;
    }
    current(x11::foreign_change(c, notice.owner, notice.selection_timestamp));
  };
  // Every change already known, in order, and every other event waiting.
  auto drain_events = [&] {
    while (!c.broken) {
      if (!c.deferred.empty()) {
        XEvent event = c.deferred.front();
        // Taken off the queue first, because handling it may wait for replies and so defer further
        // changes.
        c.deferred.pop_front();
        handle_change(event);
        continue;
      }
      if (XPending(c.display) == 0) return;
      XEvent event;
      XNextEvent(c.display, &event);
      if (x11::is_clipboard_change(c, event))
        handle_change(event);
      else
        x11::serve_event(c, event);
    }
  };
  for (;;) {
    std::deque<Job> work;
    {
      std::lock_guard guard(lock);
      if (stopping) break;
      work.swap(jobs);
    }
    // XSync waits for the server, so changes it sent before that point are in the queue when
    // drain_events() runs.
    if (!work.empty() && !c.broken) {
      // Changes made before the work was posted are handled before it: a
      // read asked for after a copy sees that copy already dealt with.
      XSync(c.display, False);
      drain_events();
    }
    for (auto& job : work) job(c);
    // Needed before the poll: deferred events and those Xlib has already read from the socket
    // would not wake it.
    drain_events();
    if (c.broken) {
      spdlog::warn("clipboard watcher stopped: {}", "the connection to the X server was lost");
      break;
    }
    x11::expire_transfers(c);
    XFlush(c.display);
    pollfd fds[2] = {{ConnectionNumber(c.display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // While pieces are being handed out the loop wakes at least once a second, so that
    // expire_transfers() can drop a requestor that went silent; otherwise it sleeps until
    // something happens.
    int timeout = c.outgoing.empty() ? -1 : 1000;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      spdlog::warn("clipboard watcher stopped: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)::read(wake_fd, &count, sizeof count);
    }
  }
  // Work posted from now on is refused; work still queued is dropped, which
  // tells any reader waiting for it.
  std::lock_guard guard(lock);
  stopping = true;
  jobs.clear();
}

SystemClipboard::~SystemClipboard() {
  {
    std::lock_guard guard(lock);
    stopping = true;
  }
  if (thread.joinable()) {
    // post() refuses work once stopping is set, so the wake-up is written directly; without it an
    // idle poll could sleep on and join() would hang. A job already running is finished first.
    std::uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
    thread.join();
  }
  if (connection.display != nullptr) {
    // Closed only while the server is still there, and forgotten afterwards, so that errors raised
    // during the close still reach our handler.
    if (!connection.broken) XCloseDisplay(connection.display);
    x11::forget_display(connection.display);
  }
  if (wake_fd >= 0) ::close(wake_fd);
}

Result<std::shared_ptr<SystemClipboard>> open_system_clipboard() {
  auto clipboard = std::make_shared<SystemClipboard>();
  if (auto connected = connect(clipboard->connection); !connected) return std::unexpected(connected.error());
  clipboard->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (clipboard->wake_fd < 0) return std::unexpected(os_error("cannot create the clipboard's wake-up", errno));
  // The thread holds a plain pointer: a shared one would keep the object alive, and the destructor
  // that ends the thread would not run.
  clipboard->thread = std::thread([raw = clipboard.get()] { raw->run(); });
  return clipboard;
}

// A change being handled uses its copy of the old handler, which may therefore still run after the
// call returns. An empty handler turns reporting off.
void watch_clipboard(SystemClipboard& clipboard, ClipboardChanged handler) {
  std::lock_guard guard(clipboard.lock);
  clipboard.handler = std::move(handler);
}

void write_clipboard_text(SystemClipboard& clipboard, std::string text) {
  clipboard.post([text = std::move(text)](x11::Connection& c) mutable {
    if (!x11::take_ownership(c, owned_text(c.atoms, std::move(text)))) spdlog::debug("could not take the clipboard");
  });
}

void write_clipboard_image(SystemClipboard& clipboard, ClipboardPicture picture) {
  clipboard.post([picture = std::move(picture)](x11::Connection& c) mutable {
    auto owned = owned_image(c.atoms, std::move(picture));
    if (!owned || !x11::take_ownership(c, std::move(*owned)))
      spdlog::debug("could not put the picture on the clipboard");
  });
}

// Must not be called on the watcher thread, and so not from the change handler: the job could not
// run while its own thread waits.
std::optional<std::string> read_clipboard_text(SystemClipboard& clipboard) {
  // Shared with the job, which may still run and set the value after the caller has given up
  // waiting.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  clipboard.post([answer](x11::Connection& c) { answer->set_value(x11::current_text(c)); });
  // Reads ask the owner once per text target; each answer may take the
  // reply timeout.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the watcher stopped before it got to the read
  }
}

}  // namespace tavro::os

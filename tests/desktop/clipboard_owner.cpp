// clipboard-owner: takes the CLIPBOARD selection on $DISPLAY offering the
// given targets, each NAME=VALUE answered with VALUE (typed as UTF8_STRING
// for UTF8_STRING, else as the target itself), and serves it until another
// program takes the clipboard. Prints "ready" once it owns it.
//
// Lets the tests copy what xclip cannot: several targets at once, such as
// text together with a "do not monitor" marker.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom targets_atom = XInternAtom(display, "TARGETS", False);
  std::map<Atom, std::string> offers;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: clipboard-owner NAME=VALUE...\n");
      return 2;
    }
    offers[XInternAtom(display, arg.substr(0, eq).c_str(), False)] = arg.substr(eq + 1);
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.target == targets_atom) {
      std::vector<long> list = {static_cast<long>(targets_atom)};
      for (const auto& [target, value] : offers) list.push_back(static_cast<long>(target));
      XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = request.property;
    } else if (auto found = offers.find(request.target); found != offers.end()) {
      XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(found->second.data()),
                      static_cast<int>(found->second.size()));
      reply.xselection.property = request.property;
    }
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }
}

#pragma once

// The system clipboard: watched for changes from a thread of its own
// ("tavro-clipboard"), read and written as text and pictures.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "desktop/clipboard/clipboard_picture.hpp"

namespace tavro::os {

// One change of the clipboard's content. The functions read the content
// that the change brought; they may be called only during the handler,
// which runs on the watcher's thread.
struct ClipboardChange {
  // Whether the content carries a mark asking clipboard monitors to leave it
  // alone: "ExcludeClipboardContentFromMonitorProcessing", "Clipboard Viewer
  // Ignore", or a password manager's "x-kde-passwordManagerHint" of "secret".
  std::function<bool()> excluded;
  // The content as UTF-8 text, cut at its first NUL; none when it holds no
  // text or cannot be read. This program's own writes read back exactly as
  // written, so a received text still matches its echo marker.
  std::function<std::optional<std::string>()> text;
  // The content as a picture, with the PNG file it was offered as (the
  // preferred format) or without one when it came as a bitmap; none when it
  // holds none or cannot be read.
  std::function<std::optional<ClipboardPicture>()> image;
};

using ClipboardChanged = std::function<void(const ClipboardChange&)>;

struct SystemClipboard;

// Connects to the clipboard and starts its thread, which serves what this
// program puts on the clipboard. A windowed program calls it after its
// toolkit has connected, so the handlers for lost connections and protocol
// errors that this installs pass the toolkit's own on to it. Fails with
// "cannot open display ..." or "... has no XFixes extension".
Result<std::shared_ptr<SystemClipboard>> open_system_clipboard();

// From now on every change of the clipboard, this program's own writes
// included, is handed to `handler`, one at a time, each completely before
// the next. Replaces an earlier handler.
void watch_clipboard(SystemClipboard& clipboard, ClipboardChanged handler);

// Put the text or the picture on the clipboard and return at once; this
// program then serves it until another program takes the clipboard. A
// picture is offered as its PNG file, byte for byte, and as a bitmap (made
// from its pixels when a program first asks for one, where the system lets
// it wait). Failures are dropped.
void write_clipboard_text(SystemClipboard& clipboard, std::string text);
void write_clipboard_image(SystemClipboard& clipboard, ClipboardPicture picture);

// The clipboard's text as ClipboardChange::text reads it; waits for the
// owner's answer for at most a few seconds.
std::optional<std::string> read_clipboard_text(SystemClipboard& clipboard);

}  // namespace tavro::os

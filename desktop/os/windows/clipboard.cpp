// The Windows clipboard: a message-only window on the thread
// "tavro-clipboard" is registered as a clipboard format listener, so every
// change arrives there as WM_CLIPBOARDUPDATE. Writes are handed to that
// thread too, so the window owns what this program puts on the clipboard.

#include "desktop/os/clipboard.hpp"

#include <windows.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/clipboard/bmp_codec.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// Copied text beyond this is not read (sync takes at most 1,000,000 bytes).
constexpr std::size_t max_text_bytes = 64 * 1024 * 1024;
// Pictures on this computer's own clipboard: the file bytes and the pixels.
constexpr std::size_t max_picture_bytes = 512 * 1024 * 1024;
// Another program may hold the clipboard open for a moment.
constexpr int open_attempts = 10;
constexpr DWORD open_retry_ms = 20;
constexpr UINT run_jobs_message = WM_APP + 1;
constexpr UINT stop_message = WM_APP + 2;

using Job = std::function<void(HWND)>;

constexpr const wchar_t* window_class_name = L"TavroClipboard";

// Names the thread for debuggers; Windows before 10 1607 has no names, and
// this mingw-w64 does not declare the call, so it is looked up.
void name_this_thread(const wchar_t* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), name);
}

UINT png_format() {
  static const UINT format = RegisterClipboardFormatW(L"PNG");
  return format;
}

// Opens the clipboard for `owner` (or for no window), retrying while another
// program holds it.
bool open_clipboard(HWND owner) {
  for (int attempt = 0; attempt < open_attempts; ++attempt) {
    if (OpenClipboard(owner)) return true;
    Sleep(open_retry_ms);
  }
  return false;
}

struct ClipboardOpen {
  bool open;
  explicit ClipboardOpen(HWND owner) : open(open_clipboard(owner)) {}
  ~ClipboardOpen() {
    if (open) CloseClipboard();
  }
};

// The bytes of the clipboard's `format`, at most `limit` of them; none when
// it holds no such format. The clipboard must be open.
std::optional<std::vector<std::uint8_t>> clipboard_bytes(UINT format, std::size_t limit) {
  HANDLE data = GetClipboardData(format);
  if (data == nullptr) return std::nullopt;
  SIZE_T size = GlobalSize(data);
  if (size > limit) return std::nullopt;
  const void* bytes = GlobalLock(data);
  if (bytes == nullptr) return std::nullopt;
  std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
  GlobalUnlock(data);
  return copy;
}

std::optional<std::string> text_on_open_clipboard() {
  auto bytes = clipboard_bytes(CF_UNICODETEXT, max_text_bytes);
  if (!bytes) return std::nullopt;
  std::wstring_view text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
  // Cut at the first NUL, which ends the text even when the memory block is
  // larger than it.
  text = text.substr(0, text.find(L'\0'));
  return utf8_from_wide(text);
}

// A BMP file from a CF_DIB block: the file header the block lacks, whose
// offset counts the header, its colour masks and its palette.
std::optional<std::vector<std::uint8_t>> bmp_file_from_dib(const std::vector<std::uint8_t>& dib) {
  if (dib.size() < sizeof(BITMAPINFOHEADER)) return std::nullopt;
  BITMAPINFOHEADER header{};
  std::memcpy(&header, dib.data(), sizeof header);
  std::size_t offset = 14 + header.biSize;
  if (header.biSize == sizeof(BITMAPINFOHEADER) && header.biCompression == BI_BITFIELDS) offset += 12;
  std::size_t colours = header.biClrUsed != 0 ? header.biClrUsed : header.biBitCount <= 8 ? 1u << header.biBitCount : 0;
  offset += colours * 4;
  std::vector<std::uint8_t> file(14);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put32(2, static_cast<std::uint32_t>(14 + dib.size()));
  put32(10, static_cast<std::uint32_t>(offset));
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

std::optional<ClipboardPicture> picture_on_open_clipboard() {
  if (auto png = clipboard_bytes(png_format(), max_picture_bytes)) {
    if (auto picture = decode_png(*png, max_picture_bytes))
      return ClipboardPicture{std::move(*picture), std::move(*png)};
  }
  if (auto dib = clipboard_bytes(CF_DIB, max_picture_bytes)) {
    if (auto file = bmp_file_from_dib(*dib)) {
      if (auto picture = decode_bmp(*file, max_picture_bytes)) return ClipboardPicture{std::move(*picture), {}};
    }
  }
  return std::nullopt;
}

bool excluded_on_open_clipboard() {
  for (const wchar_t* mark : {L"ExcludeClipboardContentFromMonitorProcessing", L"Clipboard Viewer Ignore"}) {
    UINT format = RegisterClipboardFormatW(mark);
    if (format != 0 && IsClipboardFormatAvailable(format)) return true;
  }
  return false;
}

// Puts `bytes` on the open clipboard as `format`; the clipboard owns the
// memory afterwards.
bool set_clipboard_bytes(UINT format, const void* bytes, std::size_t size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return false;
  void* target = GlobalLock(memory);
  if (target == nullptr) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(target, bytes, size);
  GlobalUnlock(memory);
  if (SetClipboardData(format, memory) == nullptr) {
    GlobalFree(memory);
    return false;
  }
  return true;
}

}  // namespace

struct SystemClipboard {
  std::thread thread;
  HWND window = nullptr;
  std::mutex lock;  // guards the fields below
  std::deque<Job> jobs;
  ClipboardChanged handler;

  ~SystemClipboard() {
    if (window != nullptr) PostMessageW(window, stop_message, 0, 0);
    if (thread.joinable()) thread.join();
  }

  void post(Job job) {
    {
      std::lock_guard guard(lock);
      jobs.push_back(std::move(job));
    }
    PostMessageW(window, run_jobs_message, 0, 0);
  }

  void run_jobs() {
    for (;;) {
      Job job;
      {
        std::lock_guard guard(lock);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job(window);
    }
  }

  void changed() {
    ClipboardChanged current;
    {
      std::lock_guard guard(lock);
      current = handler;
    }
    if (!current) return;
    ClipboardChange change;
    change.excluded = [] {
      ClipboardOpen open(nullptr);
      return open.open && excluded_on_open_clipboard();
    };
    change.text = [] {
      ClipboardOpen open(nullptr);
      return open.open ? text_on_open_clipboard() : std::nullopt;
    };
    change.image = [] {
      ClipboardOpen open(nullptr);
      return open.open ? picture_on_open_clipboard() : std::nullopt;
    };
    current(change);
  }

  static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<SystemClipboard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_CLIPBOARDUPDATE:
        if (self != nullptr) self->changed();
        return 0;
      case run_jobs_message:
        if (self != nullptr) self->run_jobs();
        return 0;
      case stop_message:
        RemoveClipboardFormatListener(window);
        DestroyWindow(window);
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }
};

Result<std::shared_ptr<SystemClipboard>> open_system_clipboard() {
  static const ATOM window_class = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = SystemClipboard::on_message;
    description.hInstance = GetModuleHandleW(nullptr);
    description.lpszClassName = window_class_name;
    return RegisterClassW(&description);
  }();
  if (window_class == 0) return std::unexpected(win32_error("cannot register the clipboard window", GetLastError()));
  auto clipboard = std::make_shared<SystemClipboard>();
  std::promise<Result<HWND>> created;
  auto ready = created.get_future();
  clipboard->thread = std::thread([raw = clipboard.get(), &created] {
    name_this_thread(L"tavro-clipboard");
    HWND window = CreateWindowExW(0, window_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
      created.set_value(std::unexpected(win32_error("cannot create the clipboard window", GetLastError())));
      return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(raw));
    if (!AddClipboardFormatListener(window)) {
      created.set_value(std::unexpected(win32_error("cannot watch the clipboard", GetLastError())));
      DestroyWindow(window);
      return;
    }
    created.set_value(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  });
  auto window = ready.get();
  if (!window) {
    clipboard->thread.join();
    return std::unexpected(window.error());
  }
  clipboard->window = *window;
  return clipboard;
}

void watch_clipboard(SystemClipboard& clipboard, ClipboardChanged handler) {
  std::lock_guard guard(clipboard.lock);
  clipboard.handler = std::move(handler);
}

void write_clipboard_text(SystemClipboard& clipboard, std::string text) {
  clipboard.post([text = std::move(text)](HWND window) {
    std::wstring wide = wide_from_utf8(text);
    ClipboardOpen open(window);
    if (!open.open || !EmptyClipboard() ||
        !set_clipboard_bytes(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t)))
      spdlog::debug("clipboard text not written: {}", win32_error("clipboard", GetLastError()).text());
  });
}

void write_clipboard_image(SystemClipboard& clipboard, ClipboardPicture picture) {
  clipboard.post([picture = std::move(picture)](HWND window) {
    Result<std::vector<std::uint8_t>> png = picture.png;
    if (png->empty()) png = encode_png(picture.image);
    // CF_DIB is the BMP file without its 14-byte file header. Made now: a
    // bitmap is a plain copy of the pixels, far cheaper than a PNG.
    auto bmp = encode_bmp(picture.image);
    ClipboardOpen open(window);
    if (!open.open || !EmptyClipboard()) {
      spdlog::debug("clipboard picture not written: {}", win32_error("clipboard", GetLastError()).text());
      return;
    }
    if (png) set_clipboard_bytes(png_format(), png->data(), png->size());
    if (bmp.size() > 14) set_clipboard_bytes(CF_DIB, bmp.data() + 14, bmp.size() - 14);
  });
}

std::optional<std::string> read_clipboard_text(SystemClipboard&) {
  ClipboardOpen open(nullptr);
  if (!open.open) return std::nullopt;
  return text_on_open_clipboard();
}

}  // namespace tavro::os

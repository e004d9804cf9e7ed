// The page's file-open dialog (IFileOpenDialog), owned by the window.

#include <windows.h>
#include <shobjidl.h>

#include <spdlog/spdlog.h>

#include "desktop/os/windows/shell_events.hpp"
#include "desktop/os/windows/win32_shell_parts.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// Holds one COM reference until the end of the scope, so the early returns and `continue`s below
// need no Release. Don't copy one: both copies would release the same pointer.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// The chosen paths; null when cancelled.
CommandResult run_dialog(HWND owner, bool folders) {
  Released<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void**>(&dialog.p));
  if (FAILED(hr)) return std::unexpected(win32_error("cannot open the file dialog", DWORD(hr)).text());
  DWORD options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(open_files_dialog_options(options, folders));
  hr = dialog.p->Show(owner);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return nlohmann::ordered_json(nullptr);
  if (FAILED(hr)) return std::unexpected(win32_error("the file dialog failed", DWORD(hr)).text());
  Released<IShellItemArray> items;
  if (FAILED(hr = dialog.p->GetResults(&items.p)))
    return std::unexpected(win32_error("no files from the file dialog", DWORD(hr)).text());
  DWORD count = 0;
  items.p->GetCount(&count);
  auto paths = nlohmann::ordered_json::array();
  for (DWORD i = 0; i < count; ++i) {
    Released<IShellItem> item;
    if (FAILED(items.p->GetItemAt(i, &item.p))) continue;
    PWSTR path = nullptr;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path))) continue;
    paths.push_back(utf8_from_wide(path));
    CoTaskMemFree(path);
  }
  return paths;
}

}  // namespace

void choose_files(WindowShell& shell, bool folders, ReplyFn reply) {
  std::weak_ptr<PageView> page = shell.view;
  // The dialog runs a loop of its own, which must not start inside
  // WebView2's event.
  post_to_ui([&shell, page, folders, reply = std::move(reply)] {
    if (page.expired()) return reply(std::unexpected(std::string("the window is gone")));
    if (shell.dialog_open) return reply(std::unexpected(std::string("the file dialog is already open")));
    shell.dialog_open = true;
    auto result = run_dialog(shell.window, folders);
    shell.dialog_open = false;
    reply(std::move(result));
  });
}

}  // namespace tavro::os

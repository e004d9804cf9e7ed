// The page in WebView2: the environment (found through WebView2Loader.dll
// beside the program), the view filling the window, the page's origin and
// the picture scheme served from the program, the bridge scripts, and the
// view kept on the page's own origin.

#include <windows.h>
#include <shlwapi.h>

#include <spdlog/spdlog.h>

#include <filesystem>

#include "desktop/os/private_folder.hpp"
#include "desktop/os/windows/page_messages.hpp"
#include "desktop/os/windows/webview2_com.hpp"
#include "desktop/os/windows/webview2_options.hpp"
#include "desktop/os/windows/win32_shell_parts.hpp"
#include "desktop/os/windows/win32_text.hpp"
#include "desktop/page/embedded_files.hpp"
#include "desktop/page/page_assets.hpp"
#include "desktop/page/picture_scope.hpp"

namespace tavro::os {

// One loaded page. The lasting shared_ptr is shell.view, while callbacks hold weak ones, so
// resetting shell.view ends the page. The members are filled in stages by asynchronous callbacks,
// so a null controller or view means that stage has not been reached, and users must test for it.
struct PageView {
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  PageRoutes routes;
};

namespace {

using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);

// The loader sits beside the program; it is loaded from there by its full
// path, never from wherever the DLL search would look.
CreateEnvironment find_loader() {
  // The lambda runs once, on the first call. Its result is kept either way, so after a failure
  // later calls return null without trying again.
  static CreateEnvironment create = []() -> CreateEnvironment {
    wchar_t program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A return equal to the buffer size means the path was cut off, and a shortened path must not
    // be used to find the loader.
    if (length == 0 || length == MAX_PATH) return nullptr;
    auto loader = std::filesystem::path(program).parent_path() / L"WebView2Loader.dll";
    // The flag needs a full path, and makes Windows look for the loader's own dependencies in the
    // loader's folder.
    HMODULE module = LoadLibraryExW(loader.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (module == nullptr) {
      spdlog::error("the page cannot be shown: {}",
                    win32_error("cannot load " + utf8_from_wide(loader.wstring()), GetLastError()).text());
      return nullptr;
    }
    // The step through void* avoids GCC's warning about casting between unlike function types. A
    // missing export gives null, which load_page takes as no loader.
    return reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  }();
  return create;
}

// A CoText that was never filled has an empty view, so a getter that failed gives an empty string
// here rather than a null read.
std::string text_of(const CoText& text) { return utf8_from_wide(text.view()); }

// window.__TAVRO__ over WebView2's channel: webview2_channel.js gives
// bridge.js the channel it talks over. Only the page's own top document gets
// them.
std::wstring bridge_script() {
  const auto* channel = find_embedded(shell_files, "/webview2_channel.js");
  const auto* bridge = find_embedded(shell_files, "/bridge.js");
  // location.origin has no trailing slash, but page_origin must end in one, since on_controller
  // appends "index.html" straight to it. The last character is therefore dropped for the
  // comparison.
  std::string origin(page_origin.substr(0, page_origin.size() - 1));
  // WebView2 runs a document-created script in frames and in each new document too, so the test
  // for the top document and origin has to be inside the script. The channel comes first because
  // the bridge uses it.
  std::string script = "if (window === window.top && location.origin === '" + origin + "') {\n" +
                       std::string(channel->bytes) + "\n" + std::string(bridge->bytes) + "\n}\n";
  return wide_from_utf8(script);
}

// A null content gives a response without a body. Any status but 200 gets the phrase "Not Found",
// so another status would need its own wording. If creation fails the result is empty, and
// on_resource then sets no response.
ComRef<ICoreWebView2WebResourceResponse> response(ICoreWebView2Environment* environment, IStream* content,
                                                  int status, const std::string& headers) {
  ComRef<ICoreWebView2WebResourceResponse> made;
  environment->CreateWebResourceResponse(content, status, status == 200 ? L"OK" : L"Not Found",
                                         wide_from_utf8(headers).c_str(), made.put());
  return made;
}

// An unknown path is answered with a 404 rather than left unanswered, because WebView2 would send
// an unanswered request on to the network.
ComRef<ICoreWebView2WebResourceResponse> serve_page(ICoreWebView2Environment* environment, const std::string& path) {
  auto asset = find_page_asset(page_files, path);
  if (!asset) {
    spdlog::error("{}", asset.error().text());
    return response(environment, nullptr, 404, "");
  }
  // The bytes are built into the program; the stream keeps a copy.
  ComRef<IStream> stream(SHCreateMemStream(reinterpret_cast<const BYTE*>(asset->bytes.data()),
                                           static_cast<UINT>(asset->bytes.size())));
  // Header lines are joined by CRLF, with none after the last. A text/html asset with a policy
  // gives two lines, one without a policy gives just the Content-Type line.
  std::string headers = "Content-Type: " + asset->content_type;
  if (asset->security_policy) headers += "\r\nContent-Security-Policy: " + *asset->security_policy;
  return response(environment, stream.p, 200, headers);
}

// resolve_picture decides, from the host's picture folders, whether the path may be served. A
// refusal and a file that cannot be opened both become a 404, so the page cannot tell them apart;
// only the debug log does.
ComRef<ICoreWebView2WebResourceResponse> serve_picture(ICoreWebView2Environment* environment,
                                                       const WindowShell& shell, const std::string& path) {
  auto file = resolve_picture(shell.host.picture_folders, path);
  if (!file) {
    spdlog::debug("picture refused: {}", file.error().text());
    return response(environment, nullptr, 404, "");
  }
  ComRef<IStream> stream;
  // The picture is streamed from disk instead of being read whole first. Others may read the file
  // while the stream is open but not write to it, and the FALSE means a missing file is not
  // created.
  HRESULT hr = SHCreateStreamOnFileEx(file->c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL,
                                      FALSE, nullptr, stream.put());
  if (FAILED(hr)) {
    spdlog::debug("picture not served: {}", win32_error("cannot read a picture", DWORD(hr)).text());
    return response(environment, nullptr, 404, "");
  }
  spdlog::debug("picture served");
  // No Content-Type is sent, so the browser has to recognise the picture format from the bytes.
  return response(environment, stream.p, 200, "");
}

// Answers a request from the page's origin or, failing that, from the picture origin. For an
// address under neither, no response is set and WebView2 handles the request as usual. Failures
// also return S_OK, leaving the request unanswered.
HRESULT on_resource(const WindowShell& shell, ICoreWebView2Environment* environment,
                    ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  CoText uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(&uri.p))) return S_OK;
  std::string address = text_of(uri);
  ComRef<ICoreWebView2WebResourceResponse> answer;
  if (auto path = path_under(address, page_origin))
    answer = serve_page(environment, *path);
  else if (auto picture = path_under(address, picture_origin))
    answer = serve_picture(environment, shell, *picture);
  if (answer) args->put_Response(answer.p);
  return S_OK;
}

// Cancels each navigation that leaves page_origin. The first one, started by on_controller, passes
// because index.html lies under that origin.
HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  CoText uri;
  args->get_Uri(&uri.p);
  std::string address = text_of(uri);
  if (is_under(address, page_origin)) return S_OK;
  spdlog::warn("navigation to {} refused", address);
  args->put_Cancel(TRUE);
  return S_OK;
}

// Unlike in on_navigation, the address is only logged: a new window is refused even for an address
// under page_origin.
HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  CoText uri;
  args->get_Uri(&uri.p);
  spdlog::warn("navigation to {} refused", text_of(uri));
  args->put_Handled(TRUE);  // with no window given, none opens
  return S_OK;
}

// The paths of the files the page sent along with a message (a drop).
std::vector<std::string> attached_paths(ICoreWebView2WebMessageReceivedEventArgs* args) {
  std::vector<std::string> paths;
  ComRef<ICoreWebView2WebMessageReceivedEventArgs> held(args);
  // The event only lends args, while held releases a reference when it goes out of scope. This
  // AddRef supplies the one it gives back; without it the count would drop too far.
  args->AddRef();
  auto with_objects =
      held.as<ICoreWebView2WebMessageReceivedEventArgs2>(IID_ICoreWebView2WebMessageReceivedEventArgs2);
  ComRef<ICoreWebView2ObjectCollectionView> objects;
  // An older runtime may lack the second interface, and a message may carry no objects. Both give
  // an empty list, so the message itself is still routed.
  if (!with_objects || FAILED(with_objects->get_AdditionalObjects(objects.put())) || !objects) return paths;
  UINT32 count = 0;
  objects->get_Count(&count);
  for (UINT32 i = 0; i < count; ++i) {
    ComRef<IUnknown> object;
    // Objects that cannot be fetched, are not files or give no path are skipped. The result can
    // thus be shorter than count, and its positions need not match those in the page's list.
    if (FAILED(objects->GetValueAtIndex(i, object.put()))) continue;
    auto file = object.as<ICoreWebView2File>(IID_ICoreWebView2File);
    CoText path;
    if (file && SUCCEEDED(file->get_Path(&path.p))) paths.push_back(text_of(path));
  }
  return paths;
}

// Hands the sender's address to route_page_message together with the JSON and the dropped files'
// paths. A message whose JSON cannot be read is dropped.
HRESULT on_message(const PageView& page, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoText source, json;
  args->get_Source(&source.p);
  if (FAILED(args->get_WebMessageAsJson(&json.p))) return S_OK;
  route_page_message(page.routes, text_of(source), text_of(json), attached_paths(args));
  return S_OK;
}

// Has to run before the first Navigate, since most settings changed after a navigation has started
// apply only from the next one.
void configure(ICoreWebView2* view) {
  ComRef<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put()))) return;
  settings->put_IsScriptEnabled(TRUE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  // The view's own menu offers Reload and Back, and a reload loses all the
  // page holds.
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  // No reload, find or print keys; editing keys stay.
  if (auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
    keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

// Registers the page's event handlers. It must follow the filling of page->view and page->routes,
// because the handlers use both, and come before Navigate, so that the first document's requests
// are already answered from the program.
void attach(WindowShell& shell, const std::shared_ptr<PageView>& page) {
  ICoreWebView2* view = page->view.p;
  configure(view);
  // One token serves all registrations and is overwritten each time, because no handler is removed
  // singly.
  EventRegistrationToken token;
  // The page owns the view and the view owns its handlers. A shared_ptr captured in a handler
  // would close that circle and keep the page alive after shell.view is reset.
  std::weak_ptr<PageView> weak = page;
  // WebResourceRequested is raised only for addresses that match a filter; the trailing * covers
  // every path under the origin.
  view->AddWebResourceRequestedFilter(wide_from_utf8(std::string(page_origin) + "*").c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->AddWebResourceRequestedFilter(wide_from_utf8(std::string(picture_origin) + "*").c_str(),
                                      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  // The temporary ComRef gives up its reference at the end of the statement; by then WebView2 has
  // taken its own. The shell is captured by reference, so it must outlive the view.
  view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [&shell, weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            // The lock also keeps the page alive until on_resource returns.
            auto p = weak.lock();
            return p ? on_resource(shell, p->environment.p, args) : S_OK;
          })
          .p,
      &token);
  view->add_NavigationStarting(make_handler<ICoreWebView2NavigationStartingEventHandler>(
                                   IID_ICoreWebView2NavigationStartingEventHandler,
                                   [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                     return on_navigation(args);
                                   })
                                   .p,
                               &token);
  view->add_NewWindowRequested(make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
                                   IID_ICoreWebView2NewWindowRequestedEventHandler,
                                   [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                     return on_new_window(args);
                                   })
                                   .p,
                               &token);
  view->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            auto p = weak.lock();
            return p ? on_message(*p, args) : S_OK;
          })
          .p,
      &token);
  view->add_NavigationCompleted(make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                                    IID_ICoreWebView2NavigationCompletedEventHandler,
                                    [](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                                      // Stays FALSE if the getter fails, so an unknown outcome is
                                      // logged as a failed load.
                                      BOOL ok = FALSE;
                                      args->get_IsSuccess(&ok);
                                      if (ok)
                                        spdlog::info("page loaded");
                                      else
                                        spdlog::error("the page did not load");
                                      return S_OK;
                                    })
                                    .p,
                                &token);
  // A browser process that failed takes the page with it; the next show
  // loads it again.
  view->add_ProcessFailed(make_handler<ICoreWebView2ProcessFailedEventHandler>(
                              IID_ICoreWebView2ProcessFailedEventHandler,
                              [&shell, weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
                                spdlog::error("the page's browser process failed");
                                // free_page closes the controller, so it is handed to post_to_ui
                                // instead of being called inside the view's own event.
                                post_to_ui([&shell, weak] {
                                  // By the time this runs the shell may hold a newer page; the
                                  // comparison leaves that one alone.
                                  if (!weak.expired() && shell.view == weak.lock()) free_page(shell);
                                });
                                return S_OK;
                              })
                              .p,
                          &token);
}

PageRoutes routes_for(WindowShell& shell, const std::weak_ptr<PageView>& weak) {
  PageRoutes routes;
  routes.app_version = shell.host.app_version;
  routes.invoke = shell.host.invoke;
  routes.open_files = [&shell](bool folders, ReplyFn reply) { choose_files(shell, folders, std::move(reply)); };
  HWND window = shell.window;
  routes.start_window_move = [window] {
    // The press went to the view; the window moves as if its caption had been
    // pressed, once the view's event has returned.
    POINT cursor{};
    GetCursorPos(&cursor);
    ReleaseCapture();
    PostMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
  };
  routes.post = [weak](std::string message) {
    post_to_ui([weak, message = std::move(message)] {
      auto p = weak.lock();
      if (p && p->view) p->view->PostWebMessageAsJson(wide_from_utf8(message).c_str());
    });
  };
  return routes;
}

void on_controller(WindowShell& shell, const std::shared_ptr<PageView>& page, ICoreWebView2Controller* controller) {
  // The callback's controller is borrowed; this reference is the one page->controller will
  // release.
  controller->AddRef();
  page->controller = ComRef<ICoreWebView2Controller>(controller);
  if (FAILED(controller->get_CoreWebView2(page->view.put()))) {
    spdlog::error("the page cannot be shown: the view has no web view");
    return;
  }
  // Set before attach registers on_message, so no message can meet empty routes.
  page->routes = routes_for(shell, page);
  attach(shell, page);
  // While the controller was being created, fit_page and show_page did nothing. The window's
  // present size and visibility are therefore applied now.
  fit_page(shell);
  show_page(shell, IsWindowVisible(shell.window) != FALSE);
  std::weak_ptr<PageView> weak = page;
  // The bridge is in place before the page's first document starts.
  page->view->AddScriptToExecuteOnDocumentCreated(
      bridge_script().c_str(), make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                                   IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                   [weak](HRESULT error, LPCWSTR) -> HRESULT {
                                     auto p = weak.lock();
                                     if (!p) return S_OK;
                                     if (FAILED(error)) {
                                       spdlog::error("the page cannot be shown: {}",
                                                     win32_error("no bridge", DWORD(error)).text());
                                       // Without the bridge the page is not navigated to at all.
                                       return S_OK;
                                     }
                                     std::string address = std::string(page_origin) + "index.html";
                                     // Navigation starts only from this completion callback;
                                     // starting it earlier could let the first document run
                                     // without the bridge.
                                     p->view->Navigate(wide_from_utf8(address).c_str());
                                     return S_OK;
                                   })
                                   .p);
}

}  // namespace

// Starts a chain that finishes later: environment, then controller, then on_controller. It returns
// before the page exists, and errors along the way are only logged. Calling free_page meanwhile
// abandons the chain, since each callback checks its weak pointer.
void load_page(WindowShell& shell) {
  CreateEnvironment create = find_loader();
  if (create == nullptr) return;
  // What the page stores (the open-links choice) lasts across restarts, in a
  // folder only the user can enter.
  std::wstring data_folder;
  if (auto usable = use_private_folder(shell.host.web_data_folder)) {
    data_folder = shell.host.web_data_folder.wstring();
  } else {
    spdlog::warn("{}; the page's settings will not last", usable.error().text());
  }
  auto page = std::make_shared<PageView>();
  // Stored before creation starts, because the callbacks hold only weak pointers and the local
  // shared_ptr ends with this call.
  shell.view = page;
  std::weak_ptr<PageView> weak = page;
  WindowShell* host = &shell;
  auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [host, weak](HRESULT error, ICoreWebView2Environment* environment) -> HRESULT {
        auto p = weak.lock();
        if (!p) return S_OK;
        if (FAILED(error) || environment == nullptr) {
          spdlog::error("the page cannot be shown: {}",
                        win32_error("no WebView2 runtime", DWORD(error)).text());
          return S_OK;
        }
        // The environment is lent for the length of the callback, so the page takes its own
        // reference.
        environment->AddRef();
        p->environment = ComRef<ICoreWebView2Environment>(environment);
        auto on_created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [host, weak](HRESULT failed, ICoreWebView2Controller* controller) -> HRESULT {
              auto page = weak.lock();
              // Tested before the page, since a failed creation leaves no controller to close.
              if (FAILED(failed) || controller == nullptr) {
                spdlog::error("the page cannot be shown: {}", win32_error("no web view", DWORD(failed)).text());
                return S_OK;
              }
              // Let go meanwhile: the view goes at once.
              if (!page) return controller->Close();
              on_controller(*host, page, controller);
              return S_OK;
            });
        environment->CreateCoreWebView2Controller(host->window, on_created.p);
        return S_OK;
      });
  auto options = environment_options();
  // The first null selects the installed WebView2 runtime instead of one in a given folder. An
  // empty data_folder is passed as null too, leaving the choice of folder to WebView2.
  HRESULT started = create(nullptr, data_folder.empty() ? nullptr : data_folder.c_str(), options.p,
                           on_environment.p);
  if (FAILED(started)) {
    spdlog::error("the page cannot be shown: {}", win32_error("no WebView2 runtime", DWORD(started)).text());
    // The start itself failed, so the shell must not go on holding a page that will never be
    // filled.
    shell.view.reset();
  }
}

// May be called with no page or twice. Close comes before the references are dropped, as it shuts
// the view down. If the controller is still being created, the reset makes the weak pointers
// expire, and the creation callback closes the late controller.
void free_page(WindowShell& shell) {
  if (!shell.view) return;
  if (shell.view->controller) shell.view->controller->Close();
  shell.view.reset();
}

void fit_page(WindowShell& shell) {
  if (!shell.view || !shell.view->controller) return;
  // Client coordinates start at 0,0, which is also what the child view's bounds are measured from,
  // so the rectangle needs no conversion: an 800 by 600 client area gives 0, 0, 800, 600.
  RECT area{};
  GetClientRect(shell.window, &area);
  shell.view->controller->put_Bounds(area);
}

void show_page(WindowShell& shell, bool visible) {
  if (shell.view && shell.view->controller) shell.view->controller->put_IsVisible(visible ? TRUE : FALSE);
}

// Moves the keyboard focus into the web content itself; without a controller it does nothing.
void focus_page(WindowShell& shell) {
  if (shell.view && shell.view->controller)
    shell.view->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// Calls the view directly, unlike routes.post, so it must be called on the UI thread. The message
// has to be valid JSON, and it is dropped, not queued, while there is no view.
void post_to_page(WindowShell& shell, const std::string& message) {
  if (shell.view && shell.view->view) shell.view->view->PostWebMessageAsJson(wide_from_utf8(message).c_str());
}

}  // namespace tavro::os

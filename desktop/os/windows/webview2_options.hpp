#pragma once

// The options the WebView2 environment starts with, written by hand (the
// SDK's own need MSVC's WRL): the runtime version the SDK targets, and the
// picture scheme "tavro-asset", which only the page may load from.

#include "desktop/os/windows/webview2_com.hpp"

namespace tavro::os {

ComRef<ICoreWebView2EnvironmentOptions> environment_options();

}  // namespace tavro::os

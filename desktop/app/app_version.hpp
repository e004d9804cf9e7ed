#pragma once

namespace tavro {

// The program's version, as `tavro --version` and the page show it.
inline constexpr const char* app_version = "0.1.0";

}  // namespace tavro

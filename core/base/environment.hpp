#pragma once

// Environment variables as UTF-8 text. std::getenv gives the ANSI code page's
// text on Windows, which cannot hold a folder such as C:\Users\李; there the
// UTF-16 environment is read instead.

#include <optional>
#include <string>

namespace tavro {

// The variable's value; none when it is not set.
std::optional<std::string> environment_text(const char* name);

}  // namespace tavro

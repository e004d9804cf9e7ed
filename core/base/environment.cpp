#include "core/base/environment.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <string_view>

#include "core/base/utf8_lossy.hpp"
#endif

namespace tavro {

#ifdef _WIN32
std::optional<std::string> environment_text(const char* name) {
  std::wstring wide_name;
  // The program's variable names are ASCII.
  for (const char* c = name; *c != '\0'; ++c) wide_name.push_back(static_cast<wchar_t>(*c));
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_lossy(std::wstring_view(value));
}
#else
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace tavro

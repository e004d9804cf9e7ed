#include "desktop/os/package_identity.hpp"

#include <windows.h>

// From appmodel.h, which this mingw-w64 does not ship; kernel32 exports the
// function.
extern "C" LONG WINAPI GetCurrentPackageFullName(UINT32* length, PWSTR name);

namespace tavro::os {
namespace {
constexpr LONG no_package = 15700;  // APPMODEL_ERROR_NO_PACKAGE
}  // namespace

bool has_package_identity() {
  UINT32 length = 0;
  // Any answer other than "no package" (ERROR_INSUFFICIENT_BUFFER for this
  // length query, chiefly) means the process runs inside one.
  return GetCurrentPackageFullName(&length, nullptr) != no_package;
}

}  // namespace tavro::os

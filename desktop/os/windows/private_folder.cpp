#include "desktop/os/private_folder.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <memory>
#include <string_view>

#include "core/base/path_text.hpp"
#include "core/base/random.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// The conversion calls below allocate with LocalAlloc, so their results must be released with
// LocalFree and not delete.
struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalFreeDeleter>;

// Full access for this user alone, passed on to everything inside, and
// nothing inherited from the parent.
Result<Descriptor> owner_only_descriptor() {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(win32_error("cannot read this user's identity", GetLastError()));
  // P blocks entries inherited from the parent, OICI passes this one on to files and subfolders,
  // and FA is full access.
  std::wstring text = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return std::unexpected(win32_error("cannot make a security descriptor", GetLastError()));
  return Descriptor(descriptor);
}

// Creates `folder` owner-only; false with the error in GetLastError().
bool create_owner_only(const std::filesystem::path& folder, const Descriptor& descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  return CreateDirectoryW(folder.c_str(), &attributes) != 0;
}

}  // namespace

Result<void> use_private_folder(const std::filesystem::path& folder) {
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  if (!create_owner_only(folder, *descriptor)) {
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      return std::unexpected(win32_error("cannot create " + utf8_from_path(folder), error));
  }
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return std::unexpected(win32_error("cannot use " + utf8_from_path(folder), error));
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail("cannot use " + utf8_from_path(folder) + ": not a folder of this user's");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &found) != ERROR_SUCCESS)
    return fail("cannot use " + utf8_from_path(folder) + ": its owner cannot be read");
  Descriptor found_owned(found);
  auto sid = current_user_sid();
  PSID own = nullptr;
  if (!sid || !ConvertStringSidToSidW(sid->c_str(), &own)) return fail("cannot read this user's identity");
  bool mine = EqualSid(owner, own);
  LocalFree(own);
  if (!mine) return fail("cannot use " + utf8_from_path(folder) + ": not a folder of this user's");
  // Whatever access others had is replaced by the owner-only list.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(descriptor->get(), &present, &acl, &defaulted);
  DWORD status = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, acl, nullptr);
  if (status != ERROR_SUCCESS)
    return std::unexpected(win32_error("cannot make " + utf8_from_path(folder) + " private", status));
  return {};
}

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, const std::string& prefix) {
  auto descriptor = owner_only_descriptor();
  if (!descriptor)
    return fail("cannot create a folder in " + utf8_from_path(parent) + ": " + descriptor.error().text());
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // As mkdtemp: a few tries at fresh random names.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    random_bytes(random);
    std::string name = prefix;
    for (auto byte : random) name += letters[byte % letters.size()];
    auto folder = parent / name;
    if (create_owner_only(folder, *descriptor)) return folder;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
      return std::unexpected(win32_error("cannot create a folder in " + utf8_from_path(parent), error));
  }
  return fail("cannot create a folder in " + utf8_from_path(parent) + ": every name tried is taken");
}

}  // namespace tavro::os

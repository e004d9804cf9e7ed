#pragma once

// System notifications ("toasts") for what arrives.

#include <functional>
#include <string>
#include <string_view>

#include "core/peers/peers.hpp"

namespace tavro {

// "&", "<", ">" and the double quote as XML entities, in that order; nothing
// else changes.
std::string toast_escape(std::string_view text);
// The packaged program's toast document with the escaped title and body.
std::string toast_xml(std::string_view title, std::string_view body);

// The paired peer's name, else the first 5 bytes of its id in hex.
std::string sender_label(const PeerStore& peers, const PeerId& sender);

// How a toast reaches the user: with package identity as the XML document
// (whose failure is logged as "toast failed: ..."), without it through the
// notification facility.
struct ToastOps {
  std::function<bool()> has_package_identity;
  std::function<Result<void>(const std::string& xml)> show_packaged;
  std::function<void(const std::string& title, const std::string& body)> notify;
};
void show_toast(const ToastOps& ops, const std::string& title, const std::string& body);

}  // namespace tavro

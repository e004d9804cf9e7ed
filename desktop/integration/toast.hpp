#pragma once

// System notifications ("toasts") for what arrives.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/peers/peers.hpp"

namespace tavro {

// "&", "<", ">" and the double quote as XML entities, in that order; nothing
// else changes.
std::string toast_escape(std::string_view text);
// The packaged program's toast document with the escaped title and body;
// with a `launch` argument, a click on it starts the program with that
// argument (escaped too) instead of a bare start.
std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch = {});

// The paired peer's name, else the first 5 bytes of its id in hex.
std::string sender_label(const PeerStore& peers, const PeerId& sender);

// What the user can do from a toast: open what it tells of. `run` stays in
// the program; the notification facility learns only the label. A packaged
// toast cannot call back into a running program: its click starts the
// program anew with `launch`, which names the item without saying what it is.
struct ToastAction {
  std::string label;
  std::function<void()> run;
  std::string launch;
};

// How a toast reaches the user: with package identity as the XML document
// (whose failure is logged as "toast failed: ..."), without it through the
// notification facility, which offers `action` where it can. The packaged
// toast carries only the action's `launch`.
struct ToastOps {
  std::function<bool()> has_package_identity;
  std::function<Result<void>(const std::string& xml)> show_packaged;
  std::function<void(const std::string& title, const std::string& body, std::optional<ToastAction> action)> notify;
};
void show_toast(const ToastOps& ops, const std::string& title, const std::string& body,
                std::optional<ToastAction> action = std::nullopt);

}  // namespace tavro

#include "desktop/integration/toast.hpp"

#include <spdlog/spdlog.h>

#include "core/base/hex.hpp"

namespace tavro {

std::string toast_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string toast_xml(std::string_view title, std::string_view body, std::string_view launch) {
  std::string toast = launch.empty() ? "<toast>" : "<toast launch=\"" + toast_escape(launch) + "\">";
  return toast + "<visual><binding template=\"ToastGeneric\"><text>" + toast_escape(title) + "</text><text>" +
         toast_escape(body) + "</text></binding></visual></toast>";
}

std::string sender_label(const PeerStore& peers, const PeerId& sender) {
  if (auto peer = peers.get(sender)) return peer->device.name;
  return hex_encode(std::span(sender.bytes).first(5));
}

void show_toast(const ToastOps& ops, const std::string& title, const std::string& body,
                std::optional<ToastAction> action) {
  if (ops.has_package_identity && ops.has_package_identity()) {
    if (auto shown = ops.show_packaged(toast_xml(title, body, action ? action->launch : std::string())); !shown)
      spdlog::warn("toast failed: {}", shown.error().text());
    return;
  }
  if (ops.notify) ops.notify(title, body, std::move(action));
}

}  // namespace tavro

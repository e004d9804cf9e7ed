#include "core/lookup/record_dns_name.hpp"

#include <algorithm>

#include "core/base/base32.hpp"

namespace tavro {
namespace {

constexpr size_t key_label_size = 52;
// "_tavro." + the key label + "."
constexpr size_t record_name_overhead = record_dns_prefix.size() + 1 + key_label_size + 1;
constexpr size_t max_dns_name = 253;

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::optional<std::string> normalize_dns_zone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string out(zone);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (out.empty() || out.size() + record_name_overhead > max_dns_name) return std::nullopt;
  size_t start = 0;
  while (true) {
    auto dot = out.find('.', start);
    auto label = std::string_view(out).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!is_host_label(label)) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string record_dns_name(const PeerId& peer, std::string_view zone) {
  std::string label = base32_encode(peer.bytes);
  std::transform(label.begin(), label.end(), label.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::string name(record_dns_prefix);
  name += '.';
  name += label;
  name += '.';
  name += zone;
  return name;
}

bool is_in_dns_zone(std::string_view name, std::string_view zone) {
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

std::optional<std::array<std::uint8_t, 32>> record_key_of_dns_name(std::string_view name, std::string_view zone) {
  if (name.size() != record_name_overhead + zone.size() || !is_in_dns_zone(name, zone)) return std::nullopt;
  if (!name.starts_with(record_dns_prefix) || name[record_dns_prefix.size()] != '.') return std::nullopt;
  auto label = name.substr(record_dns_prefix.size() + 1, key_label_size);
  auto bytes = base32_decode(label);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace tavro

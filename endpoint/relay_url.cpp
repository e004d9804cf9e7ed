/*
 * Turns relay server settings into checked addresses. split_relay_text cuts a setting's text at a
 * separator, and parse_relay_lines takes each piece through setting_entry, which drops comments
 * and blanks, and then parse_relay_url, which yields a host and port or names the first thing
 * wrong. A bad entry costs only itself: its message is collected beside the relays that did parse.
 * No state is kept between calls and no host name is looked up.
 */
#include "endpoint/relay_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <asio/ip/address.hpp>

namespace tavro::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a host already in lower case, since capitals are refused. Counts the characters of the
// current label: an empty label, as in "a..b", or one above 63 characters fails, while a single
// dot at the end passes.
bool host_name_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

NetResult<RelayUrl> parse_relay_url(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return net_fail(NetErrorKind::invalid_argument, fmt::format("invalid relay URL \"{}\": {}", text, why));
  };
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size() || lower(text.substr(0, scheme.size())) != scheme)
    return bad("it must start with https://");
  std::string_view rest = text.substr(scheme.size());
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("it contains white space or a control character");
  }
  size_t slash = rest.find('/');
  // Without a slash the position is npos and the authority is all of the rest. A query such as
  // "h?x" then stays in the host and fails the name check.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (!path.empty() && path != "/") return bad("it may have no path but \"/\"");
  if (authority.find('@') != std::string_view::npos) return bad("it may not carry user info");

  RelayUrl url;
  url.text = std::string(text);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 host lacks its closing \"]\"");
    url.host = lower(authority.substr(1, close - 1));
    // The error_code overload reports a bad address without throwing.
    std::error_code ec;
    (void)asio::ip::make_address_v6(url.host, ec);
    if (ec) return bad("the host in brackets is not an IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("the port is empty");
    }
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80:" and port
    // "1", and the colon left in the host is refused.
    size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad("the port is empty");
    }
    url.host = lower(host);
    if (!host_name_ok(url.host)) return bad("the host is not a valid name or address");
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is no digit, so "443x" is caught by comparing
    // the end; a number too large for unsigned is caught by ec.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return bad("the port must be a number from 1 to 65535");
    url.port = static_cast<uint16_t>(value);
  }
  return url;
}

std::string_view setting_entry(std::string_view line) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  return trim(line);
}

std::vector<std::string> split_relay_text(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= keeps the empty piece after a final separator: "a,b," gives "a", "b" and "", and
  // empty text gives one empty entry.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

RelayList parse_relay_lines(const std::vector<std::string>& lines) {
  RelayList list;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = setting_entry(lines[i]);
    if (line.empty()) continue;
    auto url = parse_relay_url(line);
    if (!url) {
      // The position counts from 1 and includes blank and comment entries, so it matches the list
      // as written.
      list.errors.push_back(fmt::format("entry {}: {}", i + 1, url.error().message));
      continue;
    }
    if (std::find(list.relays.begin(), list.relays.end(), *url) == list.relays.end()) list.relays.push_back(*url);
  }
  return list;
}

}  // namespace tavro::net

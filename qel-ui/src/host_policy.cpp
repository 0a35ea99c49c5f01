#include "host_policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace qel::ui {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters of a host name as a browser sends it (letters, digits,
// "-", ".", "_", "~"): no percent-encoding, no sub-delimiters.
bool name_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::optional<std::array<unsigned char, 16>> parse_v6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 4>> parse_v4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::string v6_text(const std::array<unsigned char, 16>& bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  return fmt::format("[{}]", out);
}

// A bare IPv6 address ("::1", as given to bind to or in a list) in the
// bracketed form a Host header carries; anything else unchanged.
std::string as_authority(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() != '[' && text.find(':') != text.rfind(':')) return fmt::format("[{}]", text);
  return std::string(text);
}

bool is_loopback(const std::string& normalised) {
  if (normalised == "localhost" || normalised.ends_with(".localhost")) return true;
  if (normalised.starts_with('[')) {
    auto v6 = parse_v6(std::string_view(normalised).substr(1, normalised.size() - 2));
    if (!v6) return false;
    constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return *v6 == kLoopback || (std::equal(kMapped.begin(), kMapped.end(), v6->begin()) && (*v6)[12] == 127);
  }
  auto v4 = parse_v4(normalised);
  return v4 && (*v4)[0] == 127;
}

}  // namespace

std::string normalise_host(std::string_view host) {
  host = trim(host);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    auto rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return {};
    auto v6 = parse_v6(host.substr(1, close - 1));
    return v6 ? v6_text(*v6) : std::string();
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return {};
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || !name_chars(host)) return {};
  return lower(host);
}

bool is_wildcard_address(std::string_view address) {
  auto normalised = normalise_host(as_authority(address));
  return trim(address).empty() || normalised == "0.0.0.0" || normalised == "[::]";
}

HostPolicy HostPolicy::any() {
  HostPolicy p;
  p.any_ = true;
  return p;
}

Result<HostPolicy, std::string> HostPolicy::restricted(std::string_view bound,
                                                       const std::vector<std::string>& allowed) {
  HostPolicy p;
  for (const auto& entry : allowed) {
    if (trim(entry).empty()) continue;  // "a,,b" or a trailing comma in a list
    if (trim(entry) == "*") {
      p.any_ = true;
      continue;
    }
    auto name = normalise_host(as_authority(entry));
    if (name.empty()) return Err{fmt::format("allowed host '{}' is not a host name or IP address", entry)};
    p.names_.push_back(std::move(name));
  }
  if (is_wildcard_address(bound)) {
    if (!p.any_ && p.names_.empty()) {
      return Err{fmt::format(
          "refusing to listen on '{}' (every interface) without an allowed-host list: the server would answer "
          "requests sent under any name, which lets other web pages reach it through DNS rebinding. Pass "
          "--allowed-host <NAME> (repeatable, or QEL_ALLOWED_HOSTS=name1,name2) with the names clients use to reach "
          "it, or --allowed-host '*' to answer any name",
          bound)};
    }
  } else if (auto name = normalise_host(as_authority(bound)); !name.empty()) {
    p.names_.push_back(std::move(name));
  }
  return p;
}

bool HostPolicy::admits(std::string_view host) const {
  if (any_) return true;
  auto name = normalise_host(host);
  if (name.empty()) return false;
  return is_loopback(name) || std::find(names_.begin(), names_.end(), name) != names_.end();
}

HostCheck check_host(const HostPolicy& policy, const HeaderList& headers) {
  const std::string* host = nullptr;
  for (const auto& [name, value] : headers) {
    if (!header_name_equals(name, "host")) continue;
    if (host) return HostCheck::Repeated;
    host = &value;
  }
  if (!host) return HostCheck::Missing;
  return policy.admits(*host) ? HostCheck::Admitted : HostCheck::NotAllowed;
}

}  // namespace qel::ui

#include "host_policy.h"

#include <fmt/format.h>

#include <boost/url/grammar/delim_rule.hpp>
#include <boost/url/grammar/digit_chars.hpp>
#include <boost/url/grammar/optional_rule.hpp>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/grammar/token_rule.hpp>
#include <boost/url/grammar/tuple_rule.hpp>
#include <boost/url/grammar/variant_rule.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>

#include <algorithm>

namespace qel::ui {
namespace {

namespace urls = boost::urls;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
    auto v6 = urls::parse_ipv6_address(std::string_view(normalised).substr(1, normalised.size() - 2));
    return v6.has_value() && (v6->is_loopback() || (v6->is_v4_mapped() && v6->to_bytes()[12] == 127));
  }
  auto v4 = urls::parse_ipv4_address(normalised);
  return v4.has_value() && v4->to_bytes()[0] == 127;
}

// A Host header value, or the authority of an Origin: a bracketed IPv6
// address or a registered name (which takes in IPv4 addresses), then an
// optional port of digits, possibly none ("host:"). Boost.URL's own
// authority rule is not used: it also takes user information, and in
// Boost 1.81 it refuses a name that merely begins like an IPv4 address
// ("127.0.0.1.", "1.2.3.4e").
struct HostPort {
  std::string_view host;  // as written, brackets included
  std::optional<urls::ipv6_address> ipv6;
  std::optional<std::string_view> port;
};

std::optional<HostPort> parse_host_port(std::string_view text) {
  namespace grammar = urls::grammar;
  constexpr auto kRule = grammar::tuple_rule(
      grammar::variant_rule(
          grammar::tuple_rule(grammar::squelch(grammar::delim_rule('[')), urls::ipv6_address_rule,
                              grammar::squelch(grammar::delim_rule(']'))),
          urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars)),
      grammar::optional_rule(grammar::tuple_rule(grammar::squelch(grammar::delim_rule(':')),
                                                 grammar::optional_rule(grammar::token_rule(grammar::digit_chars)))));
  auto parsed = grammar::parse(text, kRule);
  if (!parsed.has_value()) return std::nullopt;
  const auto& [host, port] = *parsed;
  HostPort out;
  if (host.index() == 0) {
    out.ipv6 = boost::variant2::get<0>(host);
    out.host = text.substr(0, text.find(']') + 1);
  } else {
    out.host = boost::variant2::get<1>(host);
  }
  if (port) out.port = port->value_or(std::string_view());
  return out;
}

}  // namespace

std::string normalise_host(std::string_view host) {
  auto parsed = parse_host_port(trim(host));
  if (!parsed) return {};
  if (parsed->ipv6) return fmt::format("[{}]", parsed->ipv6->to_string());
  // A browser sends a name without escapes or sub-delimiters.
  std::string_view name = parsed->host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || !name_chars(name)) return {};
  return lower(name);
}

std::optional<std::string> authority_key(std::string_view authority) {
  auto parsed = parse_host_port(authority);
  if (!parsed) return std::nullopt;
  std::string key = lower(parsed->host);
  if (const auto port = parsed->port.value_or(""); !port.empty() && port != "80" && port != "443") {
    key += ':';
    key += port;
  }
  return key;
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

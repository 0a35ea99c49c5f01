// Which names a server answers to, judged from the request's Host header.
//
// The admin server has no login, so the cross-origin guard is all that
// keeps other web pages from driving it; a page whose own name resolves to
// 127.0.0.1 (DNS rebinding) is same-origin as far as a browser knows, and
// sends its own name as Host. Answering only the names the server is meant
// to be reached by closes that door: loopback names and addresses, the
// address the server is bound to, and the names an operator lists (the
// public name behind a reverse proxy).
//
// A Host is compared lower-cased, without its port and without one trailing
// dot; IP addresses are compared as addresses ("[0::1]" is "[::1]"). A Host
// that is not a well-formed name or address is never admitted, except by a
// policy that admits any.
//
// Pure functions of their inputs, so that the policy is tested without
// sockets. Thread safety: a built policy is immutable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/result.h"

namespace qel::ui {

class HostPolicy {
 public:
  // Every host: the callback receiver's default, whose routes are signed.
  static HostPolicy any();
  // Loopback names and addresses, `bound` (the address or name given to
  // bind to, unless a wildcard) and `allowed` (names or addresses, a port
  // being ignored; "*" admits any host). A wildcard bind with an empty list
  // is refused, and so is an entry that is not a name or address: the
  // error says why, for an operator.
  static Result<HostPolicy, std::string> restricted(std::string_view bound, const std::vector<std::string>& allowed);

  // Whether a request with this Host header value is answered.
  bool admits(std::string_view host) const;
  bool admits_any() const { return any_; }

 private:
  HostPolicy() = default;

  bool any_ = false;
  std::vector<std::string> names_;  // normalised, loopback ones not included
};

// What the Host headers of a request amount to. HTTP/1.1 requires exactly
// one.
enum class HostCheck { Admitted, Missing, Repeated, NotAllowed };
HostCheck check_host(const HostPolicy& policy, const HeaderList& headers);

// The normalised form a Host header value is compared by: lower-cased name
// without port and trailing dot, or an address as inet_ntop writes it (IPv6
// in brackets); empty when the text is neither.
std::string normalise_host(std::string_view host);

// The key an Origin's authority and a Host header are compared by:
// "host:port" lower-cased, without the port when it is 80 or 443 (the
// scheme aside, so that a TLS proxy that keeps the Host still matches).
// None when the text is no authority: such an Origin names no host.
std::optional<std::string> authority_key(std::string_view authority);

// Whether the address text names every interface ("0.0.0.0", "::").
bool is_wildcard_address(std::string_view address);

}  // namespace qel::ui

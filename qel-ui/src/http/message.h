// Requests and responses as the handlers see them: plain values with no tie
// to the socket library, so that routing and handlers are tested without
// sockets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::ui {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, exactly as received
  HeaderList headers;  // in the order received
  std::string body;
  // The address of the connection's peer ("" when the transport has none).
  std::string peer = {};

  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
  // The target up to "?" ("/" when empty), and the text after it.
  std::string_view path() const;
  std::optional<std::string_view> query() const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
};

// Hands the response back to the connection; callable from any thread, once.
using Respond = std::function<void(Response)>;

}  // namespace qel::ui

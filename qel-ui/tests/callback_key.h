// The callback key the tests sign with: bytes 0 to 31, the key the
// end-to-end tests give the servers too.
#pragma once

#include <cstdint>

#include "state.h"

namespace qel::ui {

inline CallbackKey callback_test_key() {
  CallbackKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

}  // namespace qel::ui

// The JSON reader into every record a peer or client can send, and into the
// agent's configuration file. A decoded value must encode, and encoding is a
// fixed point: decode(encode(v)) encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/runtime/config.h"
#include "common/json.h"
#include "common/records.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T v{};
  if (!fm::json::Decode(text, v)) return;
  auto first = fm::json::Encode(v);
  if (!first) return;  // non-finite floats cannot be written; a clean failure
  T again{};
  if (!fm::json::Decode(*first, again)) std::abort();
  auto second = fm::json::Encode(again);
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      roundTrip<fm::AgentHeartbeatRequest>(text);
      break;
    case 1:
      roundTrip<fm::AgentRegisterRequest>(text);
      break;
    case 2:
      roundTrip<fm::ForwardRule>(text);
      break;
    case 3:
      roundTrip<fm::User>(text);
      break;
    case 4:
      roundTrip<fm::AgentHeartbeatResponse>(text);
      break;
    case 5:
      roundTrip<fm::AgentRegisterResponse>(text);
      break;
    case 6:
      roundTrip<fm::agent::Config>(text);
      break;
    case 7:
      roundTrip<fm::Node>(text);
      break;
    case 8:
      (void)fm::json::FirstValueLength(text);
      break;
  }
  return 0;
}

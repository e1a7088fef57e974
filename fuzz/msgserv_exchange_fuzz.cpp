// Fuzz target: what a network client sends Rovan's message server, cut into
// pieces as reads would deliver it; each message names a terminal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "rovan/messages/msgserv_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  rovan::MsgServExchange exchange;
  while (input.remaining_bytes() > 0) {
    std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(1, 64));
    auto result = exchange.Feed(piece);
    while (result == rovan::MsgServExchange::Result::Complete) {
      rovan::MsgServTerminal(exchange.Take().message);
      result = exchange.Feed({});
    }
    if (result == rovan::MsgServExchange::Result::Refused) break;
  }
  return 0;
}

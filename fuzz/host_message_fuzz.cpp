// Fuzz target: datagrams on a host-message socket and lines of exchange files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/exchange_files.h"
#include "platform/host_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  platform::ParseHostMessage(text);
  platform::SplitLines(text);
  return 0;
}

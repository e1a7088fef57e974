// Fuzz target: the files the host gives Rovan. The first byte picks the file:
// an answer file laid out for the terminal's screen, the register (基站.Txt
// and 点菜机.Txt, split at the first 0x00), the settings file rovan.dat, or
// DX.Txt with a short message.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/fuzz_folder.h"
#include "rovan/hub/settings_file.h"
#include "rovan/link/link_ui.h"
#include "rovan/link/port_pool.h"
#include "rovan/messages/short_messages.h"
#include "rovan/translation/answer_layout.h"
#include "rovan/translation/exchange_list.h"

namespace {
void Register(const std::string& stations, const std::string& terminals) {
  static platform::VirtualClock clock;
  static rovan::SilentLinkUi ui;
  fuzzing::PutFile("基站.Txt", stations);
  fuzzing::PutFile("点菜机.Txt", terminals);
  rovan::PortPool pool(clock, ui);
  pool.LoadRegister(fuzzing::ScratchFolder());
  // A short message for the terminals of that register.
  rovan::ExchangeFolder folder(fuzzing::ScratchFolder());
  fuzzing::PutFile("DX.Txt", terminals);
  rovan::HandleHostMessageFile(pool, folder);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int kind = input.ConsumeIntegralInRange(0, 2);
  std::string rest = input.ConsumeRemainingBytesAsString();
  switch (kind) {
    case 0: {
      auto lines = platform::SplitLines(rest);
      rovan::SplitAnswer(lines);
      rovan::TextPieces(rest);
      break;
    }
    case 1: {
      size_t zero = rest.find('\0');
      Register(rest.substr(0, zero), zero == std::string::npos ? std::string("0011\r\n") : rest.substr(zero + 1));
      break;
    }
    case 2:
      fuzzing::PutFile("rovan.dat", rest);
      try {
        rovan::LoadSettings(fuzzing::ScratchFolder() + "/rovan.dat");
      } catch (const std::exception&) {
        // A value that is no integer is the system's own ConvertError.
      }
      break;
  }
  return 0;
}

#pragma once
// Short messages from the host: the first line of TXT/DX.Txt becomes a
// finished radio frame queued for the addressed terminal.
#include <string>

#include "rovan/link/frame_codec.h"
#include "rovan/link/port_pool.h"
#include "rovan/translation/exchange_list.h"

namespace rovan {

inline constexpr uint8_t kShortMessageType = 28;
// The length byte counts 01 01, the 3-byte sender and the text.
inline constexpr size_t kMaxShortMessageText = kMaxDataLength - 5;

// The frame for terminal `terminal`: sender padded to 3 bytes, text wrapped
// to screen lines and cut (never inside a character) to what fits.
std::string ShortMessageFrame(uint8_t terminal, const std::string& sender, const std::string& text);

// Queues the message of one DX.Txt line ("sss nnn text") for every terminal
// whose number matches; returns how many were queued.
int QueueHostMessage(PortPool& pool, const std::string& line);

// Host message 0: reads DX.Txt, queues its first line and deletes the file.
int HandleHostMessageFile(PortPool& pool, const ExchangeFolder& folder);

// MsgServMSG: a message-server message names a terminal in its first three
// characters; the first terminal of that number on every line gets one more
// PendingCount (no frame is queued). Returns how many were raised.
int NotifyPendingMessages(PortPool& pool, const std::string& message);

}  // namespace rovan

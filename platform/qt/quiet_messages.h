#pragma once
// Keeps Qt's harmless notices off standard error, where an operator would
// read them as faults; every other message still goes out as before.

namespace platform {

// Call before the QApplication is made.
void SilenceHarmlessQtNotices();

// Whether Qt's message `text` is one of those notices.
bool IsHarmlessQtNotice(const char* text);

}  // namespace platform

#pragma once
// The pcapng link types of our two line protocols, from the range that
// pcap reserves for private use (LINKTYPE_USER0 = 147 ... USER15 = 162).
// Wireshark's dissector in tools/wireshark registers for exactly these.
#include <cstdint>

namespace platform::capture {

inline constexpr uint16_t kRovanLinkType = 147;   // first-generation radio frames (USER0)
inline constexpr uint16_t kDorvikLinkType = 148;  // second-generation station frames (USER1)

}  // namespace platform::capture

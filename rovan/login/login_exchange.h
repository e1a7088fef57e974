#pragma once
// The operator login's exchange with the host: the request line written to
// DL.Txt, and the verdict the host writes back into the same file.
#include <string>

#include "rovan/translation/exchange_list.h"

namespace rovan {

inline constexpr char kLoginFile[] = "DL";
inline constexpr char kOldLoginAnswerFile[] = "DLA";
inline constexpr int64_t kLoginHostMessage = 10;
inline constexpr int kLoginAnswerLimitMs = 2000;

// The operator number as typed, blank-padded to 5, then the password.
std::string LoginRequestLine(const std::string& number, const std::string& password);

enum class LoginState { Awaited, Accepted, Refused };

// The host's verdict in DL.Txt: accepted only when its first line is "1";
// a missing, unreadable or empty file refuses. An exchange folder that can
// neither be found nor made leaves the answer awaited.
LoginState ReadLoginAnswer(const ExchangeFolder& folder);

}  // namespace rovan

/*
 * Sorts lines into polling and lost by `up`, then adds the counts: {Com1 up, Com2 down}, 1
 * terminal and waiting -1 give "Com1 polling, Com2 lost, 1 terminal".
 */
#include "platform/service/status_text.h"

namespace platform::service {

std::string StatusText(const std::vector<LineState>& lines, size_t terminals, int64_t waiting) {
  std::string polling, lost;
  for (const auto& line : lines) {
    std::string& list = line.up ? polling : lost;
    list += (list.empty() ? "" : " ") + line.name;
  }
  std::string text;
  if (!polling.empty()) text += polling + " polling, ";
  if (!lost.empty()) text += lost + " lost, ";
  if (lines.empty()) text += "no lines, ";
  text += std::to_string(terminals) + (terminals == 1 ? " terminal" : " terminals");
  if (waiting >= 0) text += ", " + std::to_string(waiting) + (waiting == 1 ? " request waiting" : " requests waiting");
  return text;
}

}  // namespace platform::service

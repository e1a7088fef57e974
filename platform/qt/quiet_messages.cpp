#include "platform/qt/quiet_messages.h"

#include <QString>
#include <QtGlobal>
#include <cstring>

namespace platform {

namespace {
QtMessageHandler g_previous = nullptr;

void Filter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtCriticalMsg && type != QtFatalMsg && IsHarmlessQtNotice(message.toUtf8().constData())) return;
  if (g_previous != nullptr) g_previous(type, context, message);
}
}  // namespace

bool IsHarmlessQtNotice(const char* text) {
  // Qt picks a runtime folder of its own when XDG_RUNTIME_DIR is unset (a
  // service or a ssh session): nothing of ours lives there. The offscreen
  // platform of headless runs cannot pass size hints to a window manager it
  // does not have, nor raise a window above others.
  for (const char* notice : {"QStandardPaths: XDG_RUNTIME_DIR not set", "This plugin does not support propagateSizeHints()",
                             "This plugin does not support raise()"}) {
    if (std::strncmp(text, notice, std::strlen(notice)) == 0) return true;
  }
  return false;
}

void SilenceHarmlessQtNotices() { g_previous = qInstallMessageHandler(Filter); }

}  // namespace platform

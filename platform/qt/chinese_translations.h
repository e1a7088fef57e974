#pragma once
// Every text of the programs is Chinese; Qt's own texts (the buttons of the
// standard dialogs, the file dialog's labels) follow with Qt's Chinese
// translations, installed with the system's Qt.
#include <QString>

namespace platform {

// Loads qtbase_zh_CN from Qt's translation folder into the running
// application. False, with the reason in `error`, when it cannot be loaded:
// the programs then go on with Qt's English texts.
bool InstallChineseTranslations(QString& error);

}  // namespace platform

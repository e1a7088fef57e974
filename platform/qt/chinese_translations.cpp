#include "platform/qt/chinese_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace platform {

bool InstallChineseTranslations(QString& error) {
  QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Owned by the application: it lives as long as the texts are used.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
    error = "Qt's Chinese translations (qtbase_zh_CN.qm) not found in " + folder;
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace platform

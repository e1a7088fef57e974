// make-icons FOLDER: writes rovan.png and dorvik.png (256 px) for the
// desktop entries of an installation, drawn as the programs draw them.
#include <QGuiApplication>
#include <iostream>
#include <string>

#include "platform/qt/program_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make-icons FOLDER\n";
    return 2;
  }
  std::string folder = argv[1];
  bool ok = platform::DrawProgramIcon(256, platform::kRovanColour).save(QString::fromStdString(folder + "/rovan.png")) &&
            platform::DrawProgramIcon(256, platform::kDorvikColour).save(QString::fromStdString(folder + "/dorvik.png"));
  if (!ok) std::cerr << "make-icons: cannot write into " << folder << "\n";
  return ok ? 0 : 1;
}

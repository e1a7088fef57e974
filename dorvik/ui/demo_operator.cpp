/*
 * Reads the DORVIK_DEMO_* settings once when constructed, then acts through the tabs' own controls
 * when host message 12 shows the window or the login window comes up. A count of shows decides
 * what runs: the download on the chosen show, the test start on the first, and the stop and record
 * save on the second.
 */
#include "dorvik/ui/demo_operator.h"

#include <cstdlib>
#include <iostream>

namespace dorvik {

namespace {
QString Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? QString::fromUtf8(value) : QString();
}
}  // namespace

// A missing variable reads as an empty string, and toInt of empty or non-numeric text is 0. So the
// show number stays 1 unless the value is positive, and a test terminal of 0 turns the test off.
DemoOperator::DemoOperator() : download_(Environment("DORVIK_DEMO_DOWNLOAD")) {
  QString test = Environment("DORVIK_DEMO_TEST");
  if (!test.isEmpty()) {
    testTerminal_ = test.section(':', 0, 0).toInt();
    // section(':', 1) takes everything after the first colon, so a record path may itself contain
    // colons; the password is read the same way.
    recordFile_ = test.section(':', 1);
  }
  if (int show = Environment("DORVIK_DEMO_DOWNLOAD_SHOW").toInt(); show > 0) downloadShow_ = show;
  QString login = Environment("DORVIK_DEMO_LOGIN");
  if (!login.isEmpty()) login_ = std::make_pair(login.section(':', 0, 0), login.section(':', 1));
}

void DemoOperator::Shown(TDownloadTab& download, TTestTab& test) {
  ++shown_;
  // Equality runs the download on that one show only; it and the test start can both run on the
  // first show.
  if (shown_ == downloadShow_ && !download_.isEmpty()) PressDownload(download);
  if (shown_ == 1) {
    if (testTerminal_ > 0) StartTest(test);
  } else if (shown_ == 2 && testTerminal_ > 0 && !recordFile_.isEmpty() && test.Running()) {
    std::cerr << "dorvik: demonstration test stopped, record to " << recordFile_.toStdString() << std::endl;
    test.StartStop();
    test.SaveRecord();
  }
}

void DemoOperator::PressDownload(TDownloadTab& tab) {
  QTreeWidgetItem* root = tab.TreeView2->topLevelItem(0);
  // Ticks each child whose first-column number equals a listed terminal; children not listed are
  // left as they were, not unticked.
  for (const QString& each : download_.section(':', 0, 0).split(',', Qt::SkipEmptyParts)) {
    for (int child = 0; child < root->childCount(); ++child) {
      if (root->child(child)->text(0).toInt() == each.toInt()) tab.SetTicked(child, true);
    }
  }
  QStringList tags = download_.section(':', 1, 1).split(',', Qt::SkipEmptyParts);
  // With no tags the table boxes stay as they are; with tags, every box is set and checked only
  // when its trimmed tag is listed.
  if (!tags.isEmpty()) {
    for (size_t t = 0; t < kTableCount; ++t) {
      tab.tableBoxes[t]->setChecked(tags.contains(QString::fromUtf8(kDownloadTables[t].tag).trimmed()));
    }
  }
  std::cerr << "dorvik: demonstration download to " << download_.toStdString() << std::endl;
  tab.SendClicked();
}

void DemoOperator::StartTest(TTestTab& tab) {
  QTreeWidgetItem* root = tab.TreeView1->topLevelItem(0);
  for (int child = 0; child < root->childCount(); ++child) {
    if (root->child(child)->text(0).toInt() == testTerminal_) tab.TestTreeClicked(root->child(child));
  }
  std::cerr << "dorvik: demonstration link test with terminal " << testTerminal_ << std::endl;
  tab.StartStop();
}

void DemoOperator::LoginUp(TForm2& login) {
  // Without DORVIK_DEMO_LOGIN the login window is left alone.
  if (!login_) return;
  login.Edit1->setText(login_->first);
  login.Edit2->setText(login_->second);
  login.Button1->click();
}

}  // namespace dorvik

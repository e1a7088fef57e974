// The main window, built offscreen.
#include "rovan/hub/main_window.h"

#include <QApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace rovan {
namespace {

TEST(MainWindow, HasTheFixedLayoutOfTheSystem) {
  TMainFrm window;
  EXPECT_EQ(window.windowTitle(), QString::fromUtf8("无线点菜机管理"));
  // The size is fixed, so maximum and minimum must match this exact size.
  EXPECT_EQ(window.size(), QSize(631, 462));
  EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "fixed size";
  EXPECT_FALSE(window.windowFlags() & Qt::WindowCloseButtonHint) << "no close box";
  ASSERT_EQ(window.PControl->count(), 3);
  EXPECT_EQ(window.PControl->widget(0)->objectName(), "tsSsjk");
  EXPECT_EQ(window.PControl->widget(1)->objectName(), "tsCs");
  EXPECT_EQ(window.PControl->widget(2)->objectName(), "tsUnload");
  EXPECT_EQ(window.PControl->currentWidget(), window.tsSsjk);
  // Three widths of 56 plus a margin of 10.
  EXPECT_EQ(window.Panl_Top->x(), 3 * 56 + 10);
  EXPECT_EQ(window.captionLabel->text(), QString::fromUtf8("点菜机管理"));
  EXPECT_EQ(window.statusPanels[0]->width(), 170);
  EXPECT_EQ(window.statusPanels[1]->width(), 460);
  EXPECT_EQ(window.statusPanels[2]->width(), 50);
}

TEST(MainWindow, TheLockButtonAndAMinimiseSendItToTheTray) {
  TMainFrm window;
  QSignalSpy toTray(&window, &TMainFrm::hideToTrayRequested);
  // The window only emits the request; hiding it here lets the next ShowWindow show it again and a
  // second minimise be counted.
  QObject::connect(&window, &TMainFrm::hideToTrayRequested, &window, &QWidget::hide);  // as the program does
  window.ShowWindow();
  window.SB_Login->click();
  EXPECT_EQ(toTray.count(), 1);
  window.ShowWindow();
  window.showMinimized();
  // Events are processed so the change of state reaches the window and becomes a tray request.
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(toTray.count(), 2);
  EXPECT_FALSE(window.isMinimized()) << "never shown minimised";
}

TEST(MainWindow, HostMessage12ShowsTheDownloadPage) {
  TMainFrm window;
  window.ShowDownloadPage();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.PControl->currentWidget(), window.tsUnload);
}

TEST(MainWindow, WithoutANotificationAreaItWaitsInTheTaskBarAndARestoreAsksForTheLogin) {
  TMainFrm window;
  // Task bar mode: a minimised window stays in the task bar instead of going to the tray.
  window.SetTaskBarMode(true);
  QSignalSpy restore(&window, &TMainFrm::restoreRequested);
  QSignalSpy toTray(&window, &TMainFrm::hideToTrayRequested);
  window.MinimiseToTaskBar();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_TRUE(window.isMinimized()) << "minimised, not hidden";
  EXPECT_EQ(toTray.count(), 0);
  window.showNormal();  // the operator clicks the task bar entry
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  // Restoring from the task bar asks once for the login.
  EXPECT_EQ(restore.count(), 1);

  window.MinimiseToTaskBar();
  // Showing through ShowWindow must not ask for a login, so the count stays at one.
  window.ShowWindow();  // host message 12: shown without a login
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(restore.count(), 1);
}

}  // namespace
}  // namespace rovan

int main(int argc, char** argv) {
  // Set before QApplication is built so the windows are made without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The platform layer's window pieces on a real X server: telling a bare
// server from one with a window manager, and Qt's own texts in Chinese.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>

#include "platform/qt/chinese_translations.h"
#include "platform/qt/window_manager.h"

namespace platform {
namespace {

class WindowManagerCheck : public ::testing::Test {
 protected:
  WindowManagerCheck() : x_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    const char* name = "_NET_SUPPORTING_WM_CHECK";
    auto* reply = xcb_intern_atom_reply(x_, xcb_intern_atom(x_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    check_ = reply->atom;
    std::free(reply);
  }
  ~WindowManagerCheck() override {
    xcb_delete_property(x_, root_, check_);
    xcb_flush(x_);
    xcb_disconnect(x_);
  }
  // What a window manager does when it starts: a window of its own, named
  // on the root window and by itself.
  xcb_window_t PretendManager(bool namesItself) {
    xcb_window_t own = xcb_generate_id(x_);
    xcb_create_window(x_, XCB_COPY_FROM_PARENT, own, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    if (namesItself) xcb_change_property(x_, XCB_PROP_MODE_REPLACE, own, check_, XCB_ATOM_WINDOW, 32, 1, &own);
    xcb_change_property(x_, XCB_PROP_MODE_REPLACE, root_, check_, XCB_ATOM_WINDOW, 32, 1, &own);
    xcb_aux_sync();
    return own;
  }
  void xcb_aux_sync() { free(xcb_get_input_focus_reply(x_, xcb_get_input_focus(x_), nullptr)); }

  xcb_connection_t* x_;
  xcb_window_t root_;
  xcb_atom_t check_;
};

TEST_F(WindowManagerCheck, OnlyAManagerThatNamesItselfCounts) {
  EXPECT_EQ(CurrentDisplay(), DisplayKind::Bare) << "the test server runs no window manager";
  xcb_window_t manager = PretendManager(true);
  EXPECT_EQ(CurrentDisplay(), DisplayKind::Managed);
  // A manager that has gone leaves its name behind on the root window.
  xcb_destroy_window(x_, manager);
  xcb_aux_sync();
  EXPECT_EQ(CurrentDisplay(), DisplayKind::Bare);
  PretendManager(false);
  EXPECT_EQ(CurrentDisplay(), DisplayKind::Bare) << "a window that does not name itself";
}

TEST(StandardDialogs, ShowChineseTexts) {
  QString error;
  ASSERT_TRUE(InstallChineseTranslations(error)) << error.toStdString();
  struct Case {
    QDialogButtonBox::StandardButton button;
    const char* text;
  };
  const Case cases[] = {{QDialogButtonBox::Ok, "确定"},
                        {QDialogButtonBox::Cancel, "取消"},
                        {QDialogButtonBox::Save, "保存"},
                        {QDialogButtonBox::Yes, "是"},
                        {QDialogButtonBox::No, "否"}};
  QMessageBox box(QMessageBox::Information, "提示", "x",
                  QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Save | QMessageBox::Yes | QMessageBox::No);
  box.show();  // the texts are taken when the box is laid out
  for (const auto& c : cases) {
    QAbstractButton* button = box.button(static_cast<QMessageBox::StandardButton>(c.button));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().remove('&').toStdString().substr(0, std::strlen(c.text)), c.text);
  }
  // Qt's own file dialog, as the test page's save asks.
  QFileDialog dialog(nullptr, "请保存记录文件：");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.show();
  bool lookIn = false;
  for (QLabel* label : dialog.findChildren<QLabel*>()) lookIn = lookIn || label->text().contains("查找范围");
  EXPECT_TRUE(lookIn) << "\"Look in\" in Chinese";
}

}  // namespace
}  // namespace platform

// One application for the tests in this process, on the display that
// xvfb-run gives.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

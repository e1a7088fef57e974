/*
 * Builds the download page and drives a download through IDownloadLink. The picker's terminals
 * fill the status grid; the button either starts a run with the checked tables or stops the
 * running one; the run reports back per terminal through ShowStatus and DownloadFinished. `tag`
 * and the button caption track whether a run is on, while selected_ and okFlags_ keep the run's
 * terminals and last results so that PaintRows can colour rows not yet reported OK.
 */
#include "rovan/download/download_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>

#include "rovan/download/grid_colours.h"
#include "rovan/download/info_box.h"

namespace rovan {

namespace {
constexpr char kStartCaption[] = "开始\n下传";
constexpr char kStopCaption[] = "停止\n下传";
constexpr char kPromptCaption[] = "系统提示!";

struct TableBox {
  const char* caption;
  int tag;
};
constexpr TableBox kTableBoxes[] = {
    {"菜品", 502},     {"菜品类别", 503}, {"包房名称", 504}, {"菜品套餐", 505},
    {"推荐菜品", 507}, {"客户要求", 509}, {"退菜理由", 510}, {"短信息编码", 511},
};

QColor ToQColor(RowColour colour) { return QColor(colour.red, colour.green, colour.blue); }
}  // namespace

TDownloadPage::TDownloadPage(QWidget* parent) : QWidget(parent) {
  setObjectName("tsUnload");
  // A public member, so callers may replace this default box.
  showMessage = [this](const QString& text, const QString& caption) { ShowInfoBox(this, text, caption); };

  picker = new TerminalPicker("Com_Down", "Tv_Down", this);
  picker->setFixedWidth(150);

  auto* tables = new QGroupBox(QString::fromUtf8("下载内容"), this);
  auto* tableColumn = new QVBoxLayout(tables);
  for (const auto& box : kTableBoxes) {
    auto* check = new QCheckBox(QString::fromUtf8(box.caption), tables);
    // The tag travels as a property and is turned into table flags by FlagsFromTags when a run
    // starts; every box starts checked.
    check->setProperty("tag", box.tag);
    check->setChecked(true);
    tableColumn->addWidget(check);
    tableBoxes.push_back(check);
  }
  tableColumn->addStretch();
  bbtnXc = new QPushButton(QString::fromUtf8(kStartCaption), this);
  bbtnXc->setObjectName("bbtnXc");
  bbtnXc->setFixedSize(110, 52);
  auto* middle = new QVBoxLayout;
  middle->addWidget(tables, 1);
  middle->addWidget(bbtnXc, 0, Qt::AlignHCenter);

  sgSendCpSys = new QTableWidget(this);
  sgSendCpSys->setObjectName("sgSendCpSys");
  sgSendCpSys->setColumnCount(2);
  sgSendCpSys->setHorizontalHeaderLabels({QString::fromUtf8("机 号"), QString::fromUtf8("下 传 情 况")});
  sgSendCpSys->verticalHeader()->hide();
  sgSendCpSys->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
  sgSendCpSys->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  sgSendCpSys->setColumnWidth(0, 48);
  sgSendCpSys->setEditTriggers(QAbstractItemView::NoEditTriggers);
  sgSendCpSys->setSelectionMode(QAbstractItemView::NoSelection);
  sgSendCpSys->setFocusPolicy(Qt::NoFocus);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 6, 6, 6);
  row->addWidget(picker);
  row->addLayout(middle);
  row->addWidget(sgSendCpSys, 1);

  // A change of line or terminals rebuilds the grid, which wipes its status texts.
  connect(picker, &TerminalPicker::terminalsChanged, this, [this] { BuildGrid(); });
  connect(bbtnXc, &QPushButton::clicked, this, [this] { StartStopDownload(); });
  BuildGrid();
}

void TDownloadPage::BuildGrid() {
  auto numbers = picker->TerminalNumbers();
  sgSendCpSys->setRowCount(static_cast<int>(numbers.size()));
  for (int row = 0; row < static_cast<int>(numbers.size()); ++row) {
    sgSendCpSys->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(numbers[static_cast<size_t>(row)])));
    // Every row gets an empty status item, so item(row, 1) is never null where it is written
    // later.
    sgSendCpSys->setItem(row, 1, new QTableWidgetItem);
  }
  PaintRows();
}

void TDownloadPage::StartStopDownload() {
  // Without a link the button does nothing.
  if (link_ == nullptr) return;
  if (link_->TestRunning()) {
    showMessage(QString::fromUtf8("请先停止测试!"), QString::fromUtf8(kPromptCaption));
    return;
  }
  // tag 1 means a run is on, so the button stops it.
  if (tag == 1) {
    // The run sees the stop within a moment and ends by itself.
    link_->StopDownload();
    return;
  }
  std::vector<int> terminals = picker->SelectedTerminals();
  if (terminals.empty()) {
    showMessage(QString::fromUtf8("请选中要接收的点菜机!"), QString::fromUtf8(kPromptCaption));
    return;
  }
  std::vector<int> tags;
  for (auto* box : tableBoxes) {
    if (box->isChecked()) tags.push_back(box->property("tag").toInt());
  }
  TableFlags flags = FlagsFromTags(tags);
  if (!AnyTable(flags)) {
    showMessage(QString::fromUtf8("请选中需要下载的内容!"), QString::fromUtf8(kPromptCaption));
    return;
  }
  // Old statuses are cleared before the new run starts.
  for (int row = 0; row < sgSendCpSys->rowCount(); ++row) sgSendCpSys->item(row, 1)->setText(QString());
  tag = 1;
  bbtnXc->setText(QString::fromUtf8(kStopCaption));
  // The line cannot change while the run uses it.
  picker->lineBox->setEnabled(false);
  selected_ = terminals;
  // Fresh results only: each terminal counts as failed until this run reports it OK.
  okFlags_.clear();
  link_->StartDownload(picker->ChosenLine(), std::move(terminals), flags);
  PaintRows();
}

int TDownloadPage::RowOf(int terminal) const {
  for (int row = 0; row < sgSendCpSys->rowCount(); ++row) {
    // Matches the number shown in the first column; -1 when the terminal has no row.
    if (sgSendCpSys->item(row, 0)->text().toInt() == terminal) return row;
  }
  return -1;
}

void TDownloadPage::ShowStatus(int terminal, const QString& text, bool ok) {
  // Recorded even without a row, so that a rebuilt grid still colours it.
  okFlags_[terminal] = ok;
  int row = RowOf(terminal);
  if (row >= 0) sgSendCpSys->item(row, 1)->setText(text);
  PaintRows();
}

void TDownloadPage::DownloadFinished() {
  // selected_ and okFlags_ are kept; rows are only marked as failed while RunFlag is 1.
  tag = 0;
  bbtnXc->setText(QString::fromUtf8(kStartCaption));
  picker->lineBox->setEnabled(true);
  PaintRows();
}

void TDownloadPage::PaintRows() {
  bool running = link_ != nullptr && link_->RunFlag() == 1;
  for (int row = 0; row < sgSendCpSys->rowCount(); ++row) {
    int terminal = sgSendCpSys->item(row, 0)->text().toInt();
    bool chosen = std::find(selected_.begin(), selected_.end(), terminal) != selected_.end();
    auto ok = okFlags_.find(terminal);
    // Failed means a run is on, the terminal is one of its own, and it has no OK: with selected_
    // {3, 5} and okFlags_ {3: true}, terminal 5 is marked and 3 is not.
    bool failed = running && chosen && (ok == okFlags_.end() || !ok->second);
    // GridRowColour takes 1-based row numbers; the number column is never marked as failed.
    sgSendCpSys->item(row, 0)->setBackground(ToQColor(GridRowColour(row + 1, false)));
    sgSendCpSys->item(row, 1)->setBackground(ToQColor(GridRowColour(row + 1, failed)));
  }
}

}  // namespace rovan

/*
 * Builds the download tab (terminal tree, table boxes, start button, status label, notes) and runs
 * a download through the links the program sets. SendClicked either stops a running download or
 * checks the choices, readies the roll call and asks the host; the host's message 11 reaches
 * DownLoad, which pauses polling, checks the tables, writes join.txt and posts the download job.
 * Timer6 then posts roll-call jobs until no terminal is pending, after which the end frames go out
 * and polling resumes. Every delayed step goes through After, and each stop, failure or new phase
 * bumps generation_ so that older steps are dropped.
 */
#include "dorvik/ui/download_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dorvik/sending/send_thread.h"

namespace dorvik {

namespace {
// Object names for the table boxes, in the same order as kDownloadTables, so box t and table t
// share an index.
const char* kBoxNames[kTableCount] = {"CheckBox_JDMC", "CheckBox_CPLB", "CheckBox_CPTC",  "CheckBox_CPTCNR", "CheckBox_QCFS",
                                      "CheckBox_TCLY", "CheckBox_KHYY", "CheckBox_CP", "CheckBox_XGMM"};
// Operator instructions, appended to Memo3 one entry per line.
const char* kNote[] = {
    " ◆ 将需要进行下载的点菜机在主菜单下按 9 进入资料界面等待接收下载",
    " ◆ 对于设置为多信道的点菜机，在资料界面下按向右的方向键设置下载",
    "      信道为当前下载基站的信道号（默认下载信道为所设的最小信道号）",
    " ◆ 从左边点菜机列表里选择需要下载的点菜机号（必须）",
    " ◆ 选择需要下载的文件，点击“开始下传”按钮开始下载",
    " ◆ 管理员密码是指点菜器设置处要输入的管理员密码",
};
// The button starts with kStartCaption, shows kRunningCaption once the host answers, and shows
// kIdleCaption after a download ends, is stopped or fails.
const char kStartCaption[] = "开始下传";
const char kIdleCaption[] = "开始下载";
const char kRunningCaption[] = "正在下载";
// The system's text for a download that reached no terminal.
const char kDownloadFailed[] = "下载失败!";
}  // namespace

TDownloadTab::TDownloadTab(QWidget* parent) : QWidget(parent) {
  setObjectName("download");
  TreeView2 = new QTreeWidget(this);
  TreeView2->setObjectName("TreeView2");
  TreeView2->setHeaderHidden(true);
  TreeView2->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromUtf8("无线点菜机")}));
  TreeView2->setFixedWidth(120);
  CheckBox1 = new QCheckBox(QString::fromUtf8("全选"), this);
  CheckBox1->setObjectName("CheckBox1");
  Label4 = new QLabel("0", this);
  Label4->setObjectName("Label4");
  auto* count = new QHBoxLayout;
  count->addWidget(CheckBox1);
  count->addStretch();
  count->addWidget(new QLabel(QString::fromUtf8("共："), this));
  count->addWidget(Label4);
  count->addWidget(new QLabel(QString::fromUtf8("个"), this));
  auto* left = new QVBoxLayout;
  left->addWidget(TreeView2, 1);
  left->addLayout(count);

  auto* tables = new QGroupBox(QString::fromUtf8("下载内容"), this);
  auto* grid = new QGridLayout(tables);
  grid->setContentsMargins(6, 2, 6, 2);
  grid->setVerticalSpacing(0);
  // Three boxes per row: for example, t = 4 gives row 1, column 1.
  for (size_t t = 0; t < kTableCount; ++t) {
    auto* box = new QCheckBox(QString::fromUtf8(kDownloadTables[t].caption), tables);
    box->setObjectName(kBoxNames[t]);
    // The password table starts unticked, so only the operator's tick opens the password window
    // through the toggled handler below.
    box->setChecked(t != kPasswordTable);
    grid->addWidget(box, static_cast<int>(t / 3), static_cast<int>(t % 3));
    tableBoxes.push_back(box);
  }
  BitBtn_SEND = new QPushButton(QString::fromUtf8(kStartCaption), this);
  BitBtn_SEND->setObjectName("BitBtn_SEND");
  BitBtn_SEND->setMinimumWidth(90);
  StringGrid5 = new QLabel(this);
  StringGrid5->setObjectName("StringGrid5");
  StringGrid5->setAlignment(Qt::AlignCenter);
  StringGrid5->setFrameStyle(QFrame::Box | QFrame::Plain);
  StringGrid5->setMinimumHeight(22);
  auto* sendRow = new QHBoxLayout;
  sendRow->addWidget(StringGrid5, 1);
  sendRow->addWidget(BitBtn_SEND);
  auto* note = new QGroupBox(QString::fromUtf8("下载说明"), this);
  auto* noteLayout = new QVBoxLayout(note);
  noteLayout->setContentsMargins(4, 2, 4, 4);
  Memo3 = new QPlainTextEdit(note);
  Memo3->setObjectName("Memo3");
  Memo3->setReadOnly(true);
  Memo3->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont small = Memo3->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  Memo3->setFont(small);
  for (const char* line : kNote) Memo3->appendPlainText(QString::fromUtf8(line));
  Memo3->moveCursor(QTextCursor::Start);
  noteLayout->addWidget(Memo3);
  auto* right = new QVBoxLayout;
  right->addWidget(tables);
  right->addLayout(sendRow);
  right->addWidget(note, 1);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);
  row->addLayout(left);
  row->addLayout(right, 1);

  // A click toggles the node's own tick by its index under the root; Qt's indicator is off, so
  // this handler is the only way a single node gets ticked.
  connect(TreeView2, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* node) {
    Trace("113");
    QTreeWidgetItem* root = TreeView2->topLevelItem(0);
    // The root changes nothing.
    if (node != nullptr && node != root) SetTicked(root->indexOfChild(node), node->checkState(0) != Qt::Checked);
    Trace("113 end");
  });
  connect(CheckBox1, &QCheckBox::clicked, this, [this](bool checked) {
    Trace("108");
    QTreeWidgetItem* root = TreeView2->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i) SetTicked(i, checked);
    Trace("108 end");
  });
  connect(tableBoxes[kPasswordTable], &QCheckBox::toggled, this, [this](bool checked) {
    if (checked && links_.askPassword) links_.askPassword();
  });
  connect(BitBtn_SEND, &QPushButton::clicked, this, [this] { SendClicked(); });
  // Timer6 is started only by StartRollCall or SetRollCallTimer, and only while a download runs.
  Timer6.setInterval(kRollCallTickMs);
  connect(&Timer6, &QTimer::timeout, this, [this] { RollCallTick(); });
}

void TDownloadTab::AddTerminals(const std::vector<std::string>& numbers) {
  QTreeWidgetItem* root = TreeView2->topLevelItem(0);
  for (const auto& number : numbers) {
    auto* node = new QTreeWidgetItem(QStringList{QString::fromStdString(number)});
    // Ticked by a click anywhere on the node, not by Qt's own indicator.
    node->setFlags(node->flags() & ~Qt::ItemIsUserCheckable);
    node->setCheckState(0, Qt::Unchecked);
    root->addChild(node);
  }
  TreeView2->expandAll();
  ShowCount();
}

void TDownloadTab::SetTicked(int child, bool ticked) {
  QTreeWidgetItem* root = TreeView2->topLevelItem(0);
  // An index outside the root's children is ignored, so neither the tick nor the count changes.
  if (child < 0 || child >= root->childCount()) return;
  root->child(child)->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
  ShowCount();
}

bool TDownloadTab::IsTicked(int child) const {
  QTreeWidgetItem* root = TreeView2->topLevelItem(0);
  return child >= 0 && child < root->childCount() && root->child(child)->checkState(0) == Qt::Checked;
}

// Recounts every child on each change, so Label4 always matches the tree.
void TDownloadTab::ShowCount() {
  QTreeWidgetItem* root = TreeView2->topLevelItem(0);
  int ticked = 0;
  for (int i = 0; i < root->childCount(); ++i) ticked += IsTicked(i) ? 1 : 0;
  Label4->setText(QString::number(ticked));
}

void TDownloadTab::EnableChoice(bool enabled) {
  for (auto* box : tableBoxes) box->setEnabled(enabled);
  TreeView2->setEnabled(enabled);
  CheckBox1->setEnabled(enabled);
}

// The step runs only if generation_ has not moved since it was scheduled. For example, a step
// scheduled at generation 3 is dropped if DownLoad raises the counter to 4 first. The tab as the
// timer's context also drops the step if the tab is gone.
void TDownloadTab::After(int ms, std::function<void()> step) {
  int generation = generation_;
  QTimer::singleShot(ms, this, [this, generation, step = std::move(step)] {
    if (generation == generation_) step();
  });
}

// One button for both roles: a click while Running() stops the download, and any other click
// starts one. Every click that passes the test check clears the roll-call flag.
void TDownloadTab::SendClicked() {
  Trace("118");
  if (links_.testRunning && links_.testRunning()) {
    links_.showMessage(QString::fromUtf8("正在进行软件测试，请稍后再试！"));
    Trace("118 end");
    return;
  }
  if (links_.lists != nullptr) links_.lists->rollCall = false;
  if (Running()) {
    // The operator stops the download: its job sees the stop at once, and
    // no later click can take the stop back.
    ++generation_;
    requested_ = false;
    BitBtn_SEND->setText(QString::fromUtf8(kIdleCaption));
    if (links_.stopDownload && download_ > 0) links_.stopDownload(download_);
    Timer6.stop();
    After(kAfterStopMs, [this] {
      StringGrid5->setText(QString::fromUtf8("下载被终止!"));
      EnableChoice(true);
      if (links_.resumePolling) links_.resumePolling();
      Trace("118 end");
    });
    return;
  }
  // Terminal numbers come from the node text; text that is not a number gives 0.
  std::vector<int> terminals;
  QTreeWidgetItem* root = TreeView2->topLevelItem(0);
  for (int i = 0; i < root->childCount(); ++i) {
    if (IsTicked(i)) terminals.push_back(root->child(i)->text(0).toInt());
  }
  bool anyTable = false;
  for (auto* box : tableBoxes) anyTable |= box->isChecked();
  if (!anyTable) {
    links_.showMessage(QString::fromUtf8("请先选择文件！"));
    return;
  }
  if (SelectedCount() == 0) {
    links_.showMessage(QString::fromUtf8("请选择点菜机！"));
    return;
  }
  // The roll call and the pending list are set before the host is asked, and the choices stay
  // locked until the download ends, is stopped or fails.
  rollCall_.Start(terminals);
  if (links_.lists != nullptr) links_.lists->SetPending(terminals);
  EnableChoice(false);
  Trace("1181 通知下载请求");
  // Set whether or not the post to the host succeeds; only DownLoad, a stop or a failure clears it
  // again.
  requested_ = true;
  if (links_.requestDownload && links_.requestDownload()) Trace("118 end 下载请求完毕");
}

void TDownloadTab::DownLoad() {
  // Only an answer to our own request starts a download: a stray host
  // message 11 would otherwise send to an empty call list.
  if (!requested_) {
    Trace("host message 11 without a download request: ignored");
    return;
  }
  requested_ = false;
  download_ = 0;  // its job is posted only once the checks pass
  Trace("119");
  BitBtn_SEND->setText(QString::fromUtf8(kRunningCaption));
  if (links_.pausePolling) links_.pausePolling();
  // Cancels any step still waiting from an earlier stop or failure, such as its delayed message.
  ++generation_;
  After(kBeforeChecksMs, [this] {
    TableChoice chosen{};
    for (size_t t = 0; t < kTableCount; ++t) chosen[t] = tableBoxes[t]->isChecked();
    // A lost line fails the download before any file is checked or written.
    if (links_.lineUp && !links_.lineUp()) {
      FailDownload();
      return;
    }
    // A failed check leaves no plan, only a message; stop_down unlocks the choices and shows that
    // message after the pause.
    CheckResult result = CheckTables(links_.txtFolder, chosen);
    if (!result.plan) {
      stop_down(QString::fromStdString(result.message));
      return;
    }
    if (!WriteJoinFile(links_.txtFolder, result.plan->joinLines)) {
      stop_down(QString::fromUtf8("join.txt 不能写入！"));
      return;
    }
    std::vector<std::string> tags;
    for (const auto& [tag, file] : result.plan->tables) tags.push_back(tag);
    // The id returned here is what the stop and fail links later receive; without the link it
    // stays 0, and those links are then never called.
    if (links_.setTables) download_ = links_.setTables(std::move(tags));
    StringGrid5->setText(QString::fromUtf8("文件准备中..."));
    if (links_.postJob) links_.postJob(kJobDownload, 0);
    Trace("119 end");
  });
}

// Does not bump generation_, so the delayed resume and message can still be cancelled by a later
// stop, failure or new download.
void TDownloadTab::stop_down(const QString& message) {
  BitBtn_SEND->setText(QString::fromUtf8(kIdleCaption));
  EnableChoice(true);
  // Polling comes back after the pause, then the operator is told why.
  After(kAfterStopMs, [this, message] {
    if (links_.resumePolling) links_.resumePolling();
    links_.showMessage(message);
  });
}

void TDownloadTab::LineLost() {
  if (Running()) FailDownload();
}

void TDownloadTab::FailDownload() {
  // No terminal hears the rest of the records or the roll call, and the
  // line is opened again only while polling runs: the download ends now,
  // as failed, and polling comes back.
  Trace("the station's line is lost: the download failed");
  // Drops the pending checks or end steps of this download, so none of them runs after the
  // failure.
  ++generation_;
  requested_ = false;
  Timer6.stop();
  if (links_.lists != nullptr) links_.lists->rollCall = false;
  if (links_.failDownload && download_ > 0) links_.failDownload(download_);
  StringGrid5->setText(QString::fromUtf8(kDownloadFailed));
  // The label shows the failure at once, and the message box follows the pause.
  stop_down(QString::fromUtf8(kDownloadFailed));
}

// Reached from the send thread's download jobs through the program's queued window-thread call; it
// does nothing once the download is no longer running.
void TDownloadTab::StartRollCall() {
  if (Running()) Timer6.start();
}

void TDownloadTab::SetRollCallTimer(bool enabled) {
  if (!enabled) {
    Timer6.stop();
  } else if (Running()) {
    Timer6.start();
  }
}

// Each tick marks the roll call as running, takes the terminals still pending and asks rollCall_
// for the next one to call.
void TDownloadTab::RollCallTick() {
  Trace("112");
  if (links_.lists != nullptr) links_.lists->rollCall = true;
  std::vector<int> pending = links_.lists != nullptr ? links_.lists->Pending() : std::vector<int>{};
  if (auto terminal = rollCall_.Tick(pending)) {
    if (links_.postJob) links_.postJob(kJobRollCall, *terminal);
    Trace("112 end");
    return;
  }
  // Every terminal has answered, or ten passes are over.
  Timer6.stop();
  if (links_.lists != nullptr) links_.lists->rollCall = false;
  // The end runs as two chained delays: end frames after kBeforeEndFramesMs, then polling and the
  // controls come back after kAfterEndFramesMs. Both steps share this generation, so a stop or
  // failure in between cancels both.
  ++generation_;
  After(kBeforeEndFramesMs, [this] {
    if (links_.postJob) links_.postJob(kJobDownloadEnd, 0);
    After(kAfterEndFramesMs, [this] {
      if (links_.resumePolling) links_.resumePolling();
      BitBtn_SEND->setText(QString::fromUtf8(kIdleCaption));
      EnableChoice(true);
      StringGrid5->setText(QString::fromUtf8("下载完毕！"));
      links_.showMessage(QString::fromUtf8("下载完毕！"));
    });
  });
}

}  // namespace dorvik

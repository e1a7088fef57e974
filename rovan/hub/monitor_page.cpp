/*
 * Builds the monitoring page: one item model shared by an icon list and a details tree inside a
 * stacked widget, with a read-only traffic log placed beside them in the same layout. SetPorts
 * fills the port menu, and SelectPort rebuilds the model's rows for one line and fills them
 * through the readTerminals and readHealth callbacks. A 2-second timer repeats RefreshHealth, and
 * both refreshes write only the cells whose content changed. CycleView moves the button through
 * list, traffic log and paused log, and AppendTrafficLines feeds the log only while it is shown.
 */
#include "rovan/hub/monitor_page.h"

#include <QActionGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QVBoxLayout>
#include <chrono>

#include "platform/cp936.h"
#include "rovan/hub/traffic_log.h"

namespace rovan {

namespace {
// Holds the picture index on column 0, so the icon is redrawn only when the login state changes.
constexpr int kImageRole = Qt::UserRole + 1;
// Comparing these bytes lets an unchanged name skip the CP936 conversion on every refresh.
constexpr int kRawTextRole = Qt::UserRole + 2;  // the CP936 name as the link holds it
constexpr int kPictureSize = 30;
constexpr int kColumns = 6;
// Columns 3 to 5 take, in this order, the answer rate, the timeouts and the last answer from
// ShowHealth.
constexpr int kFirstHealthColumn = 3;
constexpr int kHealthRefreshMs = 2000;
const char kOn[] = "开机";
const char kOff[] = "关机";
}  // namespace

// Only index 1 gives the lit picture; every other value draws the dark one.
QIcon TerminalStatePicture(int imageIndex) {
  QPixmap picture(kPictureSize, kPictureSize);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  bool on = imageIndex == 1;
  // A handset with its screen dark (off) or lit with a waiter on it.
  painter.setPen(QPen(QColor(60, 60, 60), 1.2));
  painter.setBrush(on ? QColor(70, 130, 200) : QColor(170, 170, 170));
  painter.drawRoundedRect(QRectF(7.5, 1.5, 15, 27), 3, 3);
  painter.setBrush(on ? QColor(200, 245, 200) : QColor(70, 70, 70));
  painter.drawRect(QRectF(10, 4.5, 10, 9));
  painter.setPen(Qt::NoPen);
  painter.setBrush(on ? QColor(230, 230, 230) : QColor(130, 130, 130));
  // Draws a 3 x 3 keypad at a 3.6 pitch: its key columns start at 10, 13.6 and 17.2, so the last
  // key ends at 19.6, inside the body that spans 7.5 to 22.5.
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) painter.drawRect(QRectF(10 + column * 3.6, 16 + row * 3.6, 2.4, 2.4));
  }
  // Adds a head and a body to the lit screen.
  if (on) {
    painter.setBrush(QColor(30, 110, 40));
    painter.drawEllipse(QRectF(13.5, 5.5, 3, 3));
    painter.drawRoundedRect(QRectF(12.5, 9, 5, 4), 1.5, 1.5);
  }
  return QIcon(picture);
}

TMonitorPage::TMonitorPage(QWidget* parent) : QWidget(parent) {
  setObjectName("tsSsjk");
  // Starts with no rows; SelectPort adds one row per terminal.
  model = new QStandardItemModel(0, kColumns, this);
  model->setHorizontalHeaderLabels({QString::fromUtf8("点菜机号"), QString::fromUtf8("服务员"), QString::fromUtf8("状态"),
                                    QString::fromUtf8("应答率"), QString::fromUtf8("超时"), QString::fromUtf8("最后应答")});

  // Both views show the same model, so changing the style copies nothing.
  ListView = new QStackedWidget(this);
  ListView->setObjectName("ListView");
  ListView->setToolTip(QString::fromUtf8("单击右键选择——查看方式或串口"));
  iconList = new QListView(ListView);
  iconList->setModel(model);
  iconList->setIconSize(QSize(kPictureSize, kPictureSize));
  iconList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  iconList->setResizeMode(QListView::Adjust);
  iconList->setMovement(QListView::Static);
  detailList = new QTreeView(ListView);
  detailList->setModel(model);
  detailList->setRootIsDecorated(false);
  detailList->setIconSize(QSize(kPictureSize, kPictureSize));
  detailList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  detailList->header()->setStretchLastSection(false);
  // Widths for the six columns, in header order.
  const int widths[kColumns] = {100, 242, 50, 70, 60, 90};
  for (int column = 0; column < kColumns; ++column) detailList->setColumnWidth(column, widths[column]);
  ListView->addWidget(iconList);
  ListView->addWidget(detailList);

  // Hidden until CycleView shows the traffic log; the fixed font and no wrapping keep each frame
  // on one aligned line.
  Memo_rx = new QPlainTextEdit(this);
  Memo_rx->setObjectName("Memo_rx");
  Memo_rx->setReadOnly(true);
  Memo_rx->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  Memo_rx->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo_rx->hide();

  sbListState = new QPushButton(QString::fromUtf8("详细信息"), this);
  sbListState->setObjectName("sbListState");
  sbListState->setMinimumWidth(90);

  pmListView = new QMenu(this);
  pmListView->setObjectName("pmListView");
  // The action group keeps only one of the four styles checked at a time.
  auto* styles = new QActionGroup(this);
  auto style = [&](const char* caption, const char* name) {
    QAction* action = pmListView->addAction(QString::fromUtf8(caption));
    action->setObjectName(name);
    action->setCheckable(true);
    styles->addAction(action);
    // Each style action passes itself to ChooseStyle, which compares it with miG, miM and
    // miDetail.
    connect(action, &QAction::triggered, this, [this, action] { ChooseStyle(action); });
    return action;
  };
  miG = style("大图标(&G)", "miG");
  miM = style("小图标(&M)", "miM");
  miList = style("列表(&L)", "miList");
  miDetail = style("详细信息(&D)", "miDetail");
  pmListView->addSeparator();
  MiTopCom = pmListView->addMenu(QString::fromUtf8("查看串口(&C)"));
  MiTopCom->setObjectName("MiTopCom");
  // Both views open the same style and port menu.
  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(iconList), static_cast<QAbstractItemView*>(detailList)}) {
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The point is in the viewport's coordinates: below the details view's
    // header, which the view's own would put the menu above the pointer.
    connect(view, &QWidget::customContextMenuRequested, this,
            [this, view](const QPoint& at) { pmListView->popup(view->viewport()->mapToGlobal(at)); });
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  // The list and the log both get stretch 1; ShowTrafficLog shows only one of them, so the visible
  // one fills the space.
  column->addWidget(ListView, 1);
  column->addWidget(Memo_rx, 1);
  sbCapture = new platform::capture::CaptureButton(this);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(sbCapture);
  row->addWidget(sbListState);
  column->addLayout(row);

  connect(sbListState, &QPushButton::clicked, this, [this] { CycleView(); });
  miG->setChecked(true);
  // Starts in large icons, and SetPorts returns to them.
  ChooseStyle(miG);

  nowUnixMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The start of watching, passed to ShowHealth on every refresh.
  watchedSinceUnixMs = nowUnixMs();
  healthTimer_.setInterval(kHealthRefreshMs);
  connect(&healthTimer_, &QTimer::timeout, this, [this] { RefreshHealth(); });
  // Runs from construction; RefreshHealth returns at once until ports and readHealth are set.
  healthTimer_.start();
}

// Replaces the port list and rebuilds the port menu; each item stores its index as data, and
// SelectPort reads shownPort back from it.
void TMonitorPage::SetPorts(std::vector<LineTerminals> ports) {
  ports_ = std::move(ports);
  MiTopCom->clear();
  portItems.clear();
  for (size_t index = 0; index < ports_.size(); ++index) {
    QAction* item = MiTopCom->addAction(QString::fromStdString(ports_[index].portName).toUpper());
    item->setCheckable(true);
    item->setData(static_cast<int>(index));
    connect(item, &QAction::triggered, this, [this, index] { SelectPort(static_cast<int>(index)); });
    portItems.push_back(item);
  }
  // With no ports nothing is selected, and both refreshes return early because ports_ is empty.
  if (!portItems.empty()) SelectPort(0);
  miG->setChecked(true);
  ChooseStyle(miG);
}

void TMonitorPage::SelectPort(int index) {
  // An index outside the menu is ignored.
  if (index < 0 || index >= static_cast<int>(portItems.size())) return;
  QAction* chosen = portItems[static_cast<size_t>(index)];
  // A triggered action has already toggled its mark: the list rebuilds only
  // when another port was shown.
  if (model->rowCount() > 0 && shownPort == index) {
    chosen->setChecked(true);
    return;
  }
  // Exactly one port item stays checked.
  for (QAction* item : portItems) item->setChecked(item == chosen);
  shownPort = chosen->data().toInt();
  // Rebuilds the rows: a terminal number with the dark picture, an empty waiter, the off text, and
  // three empty health cells.
  model->removeRows(0, model->rowCount());
  for (const auto& number : ports_[static_cast<size_t>(shownPort)].numbers) {
    auto* caption = new QStandardItem(TerminalStatePicture(0), QString::fromStdString(number));
    caption->setData(0, kImageRole);
    auto* waiter = new QStandardItem;
    // Empty raw bytes, so the first refresh writes a name only if the terminal has one.
    waiter->setData(QByteArray(), kRawTextRole);
    model->appendRow({caption, waiter, new QStandardItem(QString::fromUtf8(kOff)), new QStandardItem, new QStandardItem,
                      new QStandardItem});
  }
  // Emptied so that RefreshHealth's size check takes the first sample as its own baseline.
  lastHealth_.clear();
  RefreshTerminalList();
  RefreshHealth();
}

void TMonitorPage::RefreshHealth() {
  if (ports_.empty() || !readHealth) return;
  std::vector<HealthSample> now = readHealth(static_cast<size_t>(shownPort));
  // On the first look, or after a change in the number of terminals, the previous sample is the
  // current one, so the differences start at zero.
  if (lastHealth_.size() != now.size()) lastHealth_ = now;
  int64_t at = nowUnixMs();
  // A silence stands out only while the line itself is heard.
  bool lineAlive = false;
  // A last-heard time of 0 means never heard; any terminal heard within kSilentLimitMs makes the
  // line alive.
  for (const auto& sample : now) lineAlive |= sample.lastHeardUnixMs > 0 && at - sample.lastHeardUnixMs <= kSilentLimitMs;
  // Limits the loop to the smaller count, so a mismatch between the model and the samples never
  // indexes past either.
  int rows = std::min(model->rowCount(), static_cast<int>(now.size()));
  for (int row = 0; row < rows; ++row) {
    auto index = static_cast<size_t>(row);
    HealthShown shown = ShowHealth(lastHealth_[index], now[index], at, lineAlive, watchedSinceUnixMs);
    const std::string* texts[3] = {&shown.answerRate, &shown.timeouts, &shown.lastHeard};
    for (int column = 0; column < 3; ++column) {
      QString text = QString::fromStdString(*texts[column]);
      QStandardItem* item = model->item(row, kFirstHealthColumn + column);
      if (item->text() != text) item->setText(text);
    }
    // Silent rows turn red, weak rows amber, and others keep the default brush; the brush is set
    // on all six cells of the row.
    QBrush background = shown.state == HealthState::Silent ? QBrush(QColor(255, 205, 205))
                        : shown.state == HealthState::Weak ? QBrush(QColor(255, 236, 190))
                                                           : QBrush();
    for (int column = 0; column < kColumns; ++column) {
      QStandardItem* item = model->item(row, column);
      if (item->background() != background) item->setBackground(background);
    }
  }
  // This look becomes the baseline for the next one, 2 seconds later.
  lastHealth_ = std::move(now);
}

void TMonitorPage::RefreshTerminalList() {
  if (ports_.empty() || !readTerminals) return;
  std::vector<TerminalShown> terminals = readTerminals(static_cast<size_t>(shownPort));
  int rows = std::min(model->rowCount(), static_cast<int>(terminals.size()));
  for (int row = 0; row < rows; ++row) {
    const TerminalShown& terminal = terminals[static_cast<size_t>(row)];
    QStandardItem* caption = model->item(row, 0);
    // Only the flag '1' counts as logged in; any other character shows the dark picture.
    int image = terminal.loginFlag == '1' ? 1 : 0;
    if (caption->data(kImageRole).toInt() != image) {
      caption->setData(image, kImageRole);
      caption->setIcon(TerminalStatePicture(image));
    }
    QStandardItem* waiter = model->item(row, 1);
    QByteArray raw = QByteArray::fromStdString(terminal.waiterName);
    // The waiter name is converted from CP936 only when its raw bytes differ from the stored ones.
    if (waiter->data(kRawTextRole).toByteArray() != raw) {
      waiter->setData(raw, kRawTextRole);
      waiter->setText(QString::fromStdString(platform::Cp936ToUtf8(terminal.waiterName)));
    }
    QString state = QString::fromUtf8(terminal.loginFlag == '1' ? kOn : kOff);
    QStandardItem* status = model->item(row, 2);
    if (status->text() != state) status->setText(state);
  }
}

void TMonitorPage::ChooseStyle(QAction* style) {
  // Checks the action for calls that do not come from the menu, such as those from the constructor
  // and SetPorts.
  style->setChecked(true);
  if (style == miDetail) {
    // The details style only switches the stack; the icon list keeps its last settings.
    ListView->setCurrentWidget(detailList);
    return;
  }
  ListView->setCurrentWidget(iconList);
  if (style == miG) {
    // Large icons: an 80 x 62 grid that fills rows from left to right and wraps.
    iconList->setViewMode(QListView::IconMode);
    iconList->setFlow(QListView::LeftToRight);
    iconList->setGridSize(QSize(80, 62));
    iconList->setWrapping(true);
  } else {
    iconList->setViewMode(QListView::ListMode);
    // An empty size removes the grid that large icons set.
    iconList->setGridSize(QSize());
    // Small icons run across, the list runs down; both wrap.
    iconList->setFlow(style == miM ? QListView::LeftToRight : QListView::TopToBottom);
    iconList->setWrapping(true);
    iconList->setSpacing(2);
  }
}

void TMonitorPage::ShowTrafficLog(bool shown) {
  Memo_rx->setVisible(shown);
  ListView->setVisible(!shown);
  // The feed collects frames only while the log is shown, so hidden traffic is not formatted.
  if (feed_ != nullptr) feed_->SetCollecting(shown);
}

void TMonitorPage::CycleView() {
  // Cycle: 0 shows the log and runs the link; 1 pauses the link and keeps the log; 2 hides the log
  // and runs the link again, then back to 0.
  switch (viewCycle) {
    case 0:
      ShowTrafficLog(true);
      if (pauseLink) pauseLink(false);
      sbListState->setText(QString::fromUtf8("停止"));
      viewCycle = 1;
      break;
    case 1:
      if (pauseLink) pauseLink(true);
      sbListState->setText(QString::fromUtf8("图标"));
      viewCycle = 2;
      break;
    default:
      ShowTrafficLog(false);
      if (pauseLink) pauseLink(false);
      sbListState->setText(QString::fromUtf8("详细信息"));
      viewCycle = 0;
      break;
  }
}

void TMonitorPage::AppendTrafficLines(const std::vector<std::string>& lines) {
  // Visibility is judged within the page, so lines still arrive while another tab hides the whole
  // page, but not while the list is shown.
  if (!Memo_rx->isVisibleTo(this)) return;
  for (const auto& line : lines) {
    // Checked before every line, so a long batch can empty the log more than once.
    if (MustEmptyTrafficLog(trafficLines_)) {
      Memo_rx->clear();
      trafficLines_ = 0;
    }
    Memo_rx->appendPlainText(QString::fromStdString(line));
    ++trafficLines_;
  }
}

// The row must exist; the call reads the picture index kept on column 0.
int TMonitorPage::ImageIndex(int row) const { return model->item(row, 0)->data(kImageRole).toInt(); }

QString TMonitorPage::CellText(int row, int column) const { return model->item(row, column)->text(); }

}  // namespace rovan

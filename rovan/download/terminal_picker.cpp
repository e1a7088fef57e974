/*
 * Builds the chooser of one line and its terminals. SetLines stores the register's lines and fills
 * the line box, and choosing a line rebuilds the tree from every stored entry with that port name.
 * Each child's selection is kept as 0 or 1 in its item data under kImageRole, and its picture is
 * redrawn to match. SelectedTerminals, IsSelected and the counter read only that data, and
 * toggling, select-all and Choose all change it through SetSelected, which keeps the counter
 * current.
 */
#include "rovan/download/terminal_picker.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace rovan {

namespace {
// The selection state is kept apart from the item text, which holds the terminal number.
constexpr int kImageRole = Qt::UserRole + 1;
}

// Any index other than 1 draws the grey handset without a tick.
QIcon TerminalPicture(int imageIndex) {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  // A handset: body, screen and, when chosen, a tick.
  painter.setPen(QPen(QColor(70, 70, 70), 1));
  painter.setBrush(imageIndex == 1 ? QColor(80, 170, 90) : QColor(215, 215, 215));
  painter.drawRoundedRect(QRectF(3.5, 0.5, 9, 15), 2, 2);
  painter.setBrush(QColor(240, 248, 255));
  painter.drawRect(QRectF(5, 2.5, 6, 5));
  if (imageIndex == 1) {
    QPainterPath tick;
    tick.moveTo(5.5, 11);
    tick.lineTo(7.5, 13);
    tick.lineTo(11, 9);
    painter.setPen(QPen(Qt::white, 1.8));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(tick);
  }
  return QIcon(picture);
}

TerminalPicker::TerminalPicker(const QString& lineBoxName, const QString& treeName, QWidget* parent) : QWidget(parent) {
  lineBox = new QComboBox(this);
  lineBox->setObjectName(lineBoxName);
  tree = new QTreeWidget(this);
  tree->setObjectName(treeName);
  tree->setHeaderHidden(true);
  tree->setColumnCount(1);
  tree->setSelectionMode(QAbstractItemView::NoSelection);
  tree->setFocusPolicy(Qt::NoFocus);
  selectAll = new QCheckBox(QString::fromUtf8("全选"), this);
  counter = new QLabel(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(lineBox);
  column->addWidget(tree, 1);
  auto* row = new QHBoxLayout;
  row->addWidget(selectAll);
  row->addStretch();
  row->addWidget(counter);
  column->addLayout(row);

  // A new line rebuilds the tree, so every earlier selection is lost.
  connect(lineBox, &QComboBox::currentIndexChanged, this, [this] {
    BuildTree();
    emit terminalsChanged();
  });
  // A press toggles at once, as the operator expects of a picture.
  connect(tree, &QTreeWidget::itemPressed, this, [this](QTreeWidgetItem* item) { Toggle(item); });
  // Applies the box's state to every child. Single toggles never update the box.
  connect(selectAll, &QCheckBox::clicked, this, [this](bool checked) {
    QTreeWidgetItem* root = tree->topLevelItem(0);
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) SetSelected(i, checked);
  });
  ShowCount();
}

void TerminalPicker::SetLines(std::vector<LineTerminals> lines) {
  lines_ = std::move(lines);
  // Blocking signals stops currentIndexChanged during the clear and refill, so BuildTree and the
  // signal each run once, at the end.
  QSignalBlocker quiet(lineBox);
  lineBox->clear();
  std::string before;
  for (const auto& line : lines_) {
    // Only a name equal to the one just before it is skipped: COM1, COM1, COM2 gives two items,
    // but COM1, COM2, COM1 gives three.
    if (lineBox->count() > 0 && line.portName == before) continue;
    before = line.portName;
    lineBox->addItem(QString::fromStdString(line.portName));
  }
  lineBox->setCurrentIndex(lineBox->count() > 0 ? 0 : -1);
  BuildTree();
  emit terminalsChanged();
}

std::string TerminalPicker::ChosenLine() const { return lineBox->currentText().toStdString(); }

void TerminalPicker::BuildTree() {
  tree->clear();
  // The box is cleared because every new child starts unselected.
  selectAll->setChecked(false);
  auto* root = new QTreeWidgetItem(tree, QStringList(QString::fromUtf8("无线点菜机")));
  std::string chosen = ChosenLine();
  // Every pool entry of the chosen line contributes its terminals.
  for (const auto& line : lines_) {
    if (line.portName != chosen) continue;
    for (const auto& number : line.numbers) {
      auto* child = new QTreeWidgetItem(root, QStringList(QString::fromStdString(number)));
      child->setData(0, kImageRole, 0);
      child->setIcon(0, TerminalPicture(0));
    }
  }
  root->setExpanded(true);
  ShowCount();
}

// Ignores the root and anything that is not a direct child of it, and flips that child between 0
// and 1.
void TerminalPicker::Toggle(QTreeWidgetItem* item) {
  QTreeWidgetItem* root = tree->topLevelItem(0);
  if (item == nullptr || item == root || item->parent() != root) return;
  SetSelected(root->indexOfChild(item), item->data(0, kImageRole).toInt() == 0);
}

void TerminalPicker::SetSelected(int child, bool selected) {
  QTreeWidgetItem* root = tree->topLevelItem(0);
  // An index outside the children is ignored.
  if (root == nullptr || child < 0 || child >= root->childCount()) return;
  QTreeWidgetItem* item = root->child(child);
  item->setData(0, kImageRole, selected ? 1 : 0);
  item->setIcon(0, TerminalPicture(selected ? 1 : 0));
  ShowCount();
}

bool TerminalPicker::IsSelected(int child) const {
  QTreeWidgetItem* root = tree->topLevelItem(0);
  return root != nullptr && child >= 0 && child < root->childCount() && root->child(child)->data(0, kImageRole).toInt() == 1;
}

std::vector<int> TerminalPicker::SelectedTerminals() const {
  std::vector<int> numbers;
  QTreeWidgetItem* root = tree->topLevelItem(0);
  for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
    // The text is read with toInt, so text that is not a number gives 0.
    if (IsSelected(i)) numbers.push_back(root->child(i)->text(0).toInt());
  }
  return numbers;
}

std::vector<std::string> TerminalPicker::TerminalNumbers() const {
  std::vector<std::string> numbers;
  QTreeWidgetItem* root = tree->topLevelItem(0);
  for (int i = 0; root != nullptr && i < root->childCount(); ++i) numbers.push_back(root->child(i)->text(0).toStdString());
  return numbers;
}

void TerminalPicker::ShowCount() {
  counter->setText(QString::fromUtf8("共选中 %1 台").arg(SelectedTerminals().size()));
}

// findText with MatchFixedString matches regardless of letter case. Numbers are compared as
// integers, so "07" selects the child "7". If the line is already current, setCurrentIndex emits
// no change, and earlier selections stay.
bool TerminalPicker::Choose(const QString& portName, const QStringList& terminals) {
  int line = lineBox->findText(portName, Qt::MatchFixedString);
  if (line < 0) return false;
  lineBox->setCurrentIndex(line);
  auto numbers = TerminalNumbers();
  for (const QString& each : terminals) {
    for (size_t child = 0; child < numbers.size(); ++child) {
      if (QString::fromStdString(numbers[child]).toInt() == each.toInt()) SetSelected(static_cast<int>(child), true);
    }
  }
  return true;
}

}  // namespace rovan

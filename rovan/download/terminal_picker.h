#pragma once
// The choice of one line and of terminals on it, as the download page and
// the link test page offer it: the line box, the tree "无线点菜机" with one
// child per terminal (a press toggles its picture), "全选" and a counter.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTreeWidget>
#include <QWidget>
#include <string>
#include <vector>

namespace rovan {

// A line of the register and the numbers of its terminals, in pool order.
struct LineTerminals {
  std::string portName;
  std::vector<std::string> numbers;
};

class TerminalPicker : public QWidget {
  Q_OBJECT

 public:
  // `lineBoxName` and `treeName` are the controls' names on their page.
  TerminalPicker(const QString& lineBoxName, const QString& treeName, QWidget* parent = nullptr);

  // Fills the line box (once; a name equal to the one before it is not
  // repeated), chooses the first line and builds its tree.
  void SetLines(std::vector<LineTerminals> lines);
  bool Empty() const { return tree->topLevelItemCount() == 0 || tree->topLevelItem(0)->childCount() == 0; }
  std::string ChosenLine() const;
  // The numbers of the selected children, read as numbers, in tree order.
  std::vector<int> SelectedTerminals() const;
  // Every child's number, in tree order.
  std::vector<std::string> TerminalNumbers() const;
  void SetSelected(int child, bool selected);
  bool IsSelected(int child) const;
  // Chooses line `portName` (letter case ignored) and selects the terminals
  // of those numbers, as an operator would; false when no such line.
  bool Choose(const QString& portName, const QStringList& terminals);

  QComboBox* lineBox;
  QTreeWidget* tree;
  QCheckBox* selectAll;
  QLabel* counter;

 signals:
  // Another line was chosen: the tree holds its terminals now.
  void terminalsChanged();

 private:
  void BuildTree();
  void Toggle(QTreeWidgetItem* item);
  void ShowCount();

  std::vector<LineTerminals> lines_;
};

// The tree's pictures: 0 a terminal left out, 1 a chosen one.
QIcon TerminalPicture(int imageIndex);

}  // namespace rovan

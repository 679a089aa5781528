// The bar at the top of the home page and of every screen opened over it: the title and, on
// screens that can be left, a back button.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;
class QHBoxLayout;

namespace fe {

class AppBar : public QWidget {
  Q_OBJECT
 public:
  explicit AppBar(const QString& title = {}, QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;

  // Shows a back arrow left of the title; pressing it emits backRequested.
  void setBackVisible(bool visible);
  bool isBackVisible() const;

  // Widgets placed at the right end (actions of a screen).
  void addActionWidget(QWidget* action);

 signals:
  void backRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_;
  QToolButton* back_;
  QHBoxLayout* layout_;
};

}  // namespace fe

// A circular progress indicator: indeterminate (a turning arc) unless given a value in [0, 1],
// then an arc of that share of the circle, clockwise from the top. An indeterminate spinner
// runs its timer only while it is visible.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace fe {

class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int diameter = 36, qreal strokeWidth = 4, QWidget* parent = nullptr);
  // A page body that shows only a spinner, in its middle.
  static QWidget* centeredBody();

  void setColor(const QColor& color);
  void setTrackColor(const QColor& color);
  // nullopt: indeterminate.
  void setValue(std::optional<qreal> value);
  std::optional<qreal> value() const { return value_; }
  bool isAnimating() const { return timer_.isActive(); }

  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateTimer();

  int diameter_;
  qreal stroke_;
  QColor color_;
  QColor track_ = Qt::transparent;
  std::optional<qreal> value_;
  QTimer timer_;
  int phase_ = 0;
};

}  // namespace fe

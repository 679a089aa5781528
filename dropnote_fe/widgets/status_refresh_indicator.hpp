// The countdown to a page's next refresh and the refresh button's face that shows it.
//
// Countdown runs its value from 0 to 1 over its period (10 s by default) once per restart and
// then rests at 1. StatusRefreshIndicator draws a refresh icon inside a 48 px circle (stroke 2,
// grey at 30 % opacity, no track) whose filled share is 1 − the countdown's value: full right
// after a refresh and before the first, empty when the next one is due.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <chrono>

namespace fe {

class Countdown : public QObject {
  Q_OBJECT
 public:
  explicit Countdown(std::chrono::milliseconds period = std::chrono::seconds(10), QObject* parent = nullptr);
  void restart();
  void stop();
  qreal value() const;
  std::chrono::milliseconds period() const;

 signals:
  void valueChanged(qreal value);

 private:
  QVariantAnimation animation_;
  QElapsedTimer clock_;
};

class StatusRefreshIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit StatusRefreshIndicator(Countdown* countdown, QWidget* parent = nullptr);
  // The share of the circle drawn.
  qreal fill() const;
  QSize sizeHint() const override { return {48, 48}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<Countdown> countdown_;
};

}  // namespace fe

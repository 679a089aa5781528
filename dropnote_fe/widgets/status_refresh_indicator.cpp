/*
 * Times one period per restart and paints what is left of it as a ring round a refresh icon. The
 * animation supplies the ticks and the running state, while an elapsed-time clock supplies the
 * value during a run. A tick only asks the indicator to repaint; the paint then reads the
 * countdown afresh through fill().
 */
#include "widgets/status_refresh_indicator.hpp"

#include "widgets/material_icons.hpp"
#include "widgets/theme.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace fe {

Countdown::Countdown(std::chrono::milliseconds period, QObject* parent) : QObject(parent) {
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(static_cast<int>(period.count()));
  connect(&animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { emit valueChanged(v.toReal()); });
}

void Countdown::restart() {
  // start() does nothing on a running animation, so a restart midway must stop it first. The clock
  // starts before the animation because a listener called during start() may read value(), which
  // would still count from the previous run.
  animation_.stop();
  clock_.start();
  animation_.start();
  emit valueChanged(value());
}

void Countdown::stop() { animation_.stop(); }

// With a 10 s period, 2.5 s gives 0.25. A late finish is capped at 1, and a zero period divides by
// 1 instead. After stop() the last frame's value stands.
qreal Countdown::value() const {
  // While running, the clock decides rather than the last animation frame, which a busy machine
  // delivers late.
  if (animation_.state() == QAbstractAnimation::Running)
    return std::min(1.0, static_cast<qreal>(clock_.elapsed()) / std::max(1, animation_.duration()));
  // Before the first start the value is 0 (a full circle); after a finished period it rests at 1.
  const QVariant current = animation_.currentValue();
  return current.isValid() ? current.toReal() : 0.0;
}

std::chrono::milliseconds Countdown::period() const { return std::chrono::milliseconds(animation_.duration()); }

StatusRefreshIndicator::StatusRefreshIndicator(Countdown* countdown, QWidget* parent)
    : QWidget(parent), countdown_(countdown) {
  setObjectName(QStringLiteral("statusRefreshIndicator"));
  setFixedSize(48, 48);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (countdown) connect(countdown, &Countdown::valueChanged, this, qOverload<>(&QWidget::update));
}

// Without a countdown, or once it is destroyed and the QPointer is null, the circle stays full.
qreal StatusRefreshIndicator::fill() const { return countdown_ ? 1.0 - countdown_->value() : 1.0; }

void StatusRefreshIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
  QColor grey = theme::kNeutral;
  grey.setAlphaF(0.3);
  QPen pen(grey, 2);
  pen.setCapStyle(Qt::FlatCap);
  painter.setPen(pen);
  const qreal share = fill();
  if (share >= 1.0) {
    painter.drawEllipse(box);
  } else if (share > 0) {
    painter.drawArc(box, 90 * 16, -static_cast<int>(std::lround(share * 360 * 16)));
  }
  painter.setFont(iconFont(24));
  painter.setPen(theme::kOnPrimaryContainer);
  painter.drawText(QRectF(rect()), Qt::AlignCenter, iconText(MaterialIcon::Refresh));
}

}  // namespace fe

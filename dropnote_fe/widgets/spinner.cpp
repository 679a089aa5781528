/*
 * Draws a ring that either turns by itself or shows a fixed share. A frame timer advances a phase
 * counter, and each repaint of the turning arc derives its start and length from that counter
 * alone. Setting a value, showing and hiding all go through updateTimer, which decides whether
 * frames run.
 */
#include "widgets/spinner.hpp"

#include "widgets/theme.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace fe {
namespace {
constexpr int kFrameMs = 16;
constexpr int kPhasesPerTurn = 90;  // one turn in 1.44 s
}  // namespace

Spinner::Spinner(int diameter, qreal strokeWidth, QWidget* parent)
    : QWidget(parent), diameter_(diameter), stroke_(strokeWidth), color_(theme::kPrimary) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(tr("Loading"));
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // The phase wraps after 360 frames, not 90: the start moves 6 degrees a frame, 2160 in all or
    // six whole turns, so the arc does not jump at the wrap.
    phase_ = (phase_ + 1) % (kPhasesPerTurn * 4);
    update();
  });
}

void Spinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

void Spinner::setTrackColor(const QColor& color) {
  track_ = color;
  update();
}

void Spinner::setValue(std::optional<qreal> value) {
  if (value) value = std::clamp(*value, 0.0, 1.0);
  value_ = value;
  updateTimer();
  update();
}

void Spinner::showEvent(QShowEvent*) { updateTimer(); }
void Spinner::hideEvent(QHideEvent*) { updateTimer(); }

void Spinner::updateTimer() {
  const bool run = !value_ && isVisible();
  // Starting an active QTimer again would restart its interval and delay the next frame.
  if (run && !timer_.isActive()) timer_.start();
  if (!run) timer_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the outline, so half the stroke lies outside the box; a stroke of 4
  // gives an inset of 3.
  const qreal inset = stroke_ / 2 + 1;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  if (track_.alpha() > 0) {
    painter.setPen(QPen(track_, stroke_));
    painter.drawEllipse(box);
  }
  QPen pen(color_, stroke_);
  pen.setCapStyle(value_ ? Qt::FlatCap : Qt::RoundCap);
  painter.setPen(pen);
  // Angles in sixteenths of a degree, positive counter-clockwise from three o'clock.
  if (value_) {
    if (*value_ <= 0) return;
    if (*value_ >= 1) {
      painter.drawEllipse(box);
      return;
    }
    // A value of 0.25 gives -1440 sixteenths, a quarter turn clockwise.
    painter.drawArc(box, 90 * 16, -static_cast<int>(std::lround(*value_ * 360 * 16)));
    return;
  }
  // The arc grows and shrinks between 20 and 280 degrees while the whole turns.
  const qreal t = static_cast<qreal>(phase_ % kPhasesPerTurn) / kPhasesPerTurn;
  const qreal span = 20 + 260 * (0.5 - 0.5 * std::cos(t * 2 * M_PI));
  const qreal start = -static_cast<qreal>(phase_) / kPhasesPerTurn * 360 * 1.5;
  painter.drawArc(box, static_cast<int>(start * 16), -static_cast<int>(span * 16));
}

// The body has no parent, so the caller must take ownership; the layout makes the spinner its
// child.
QWidget* Spinner::centeredBody() {
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->addWidget(new Spinner, 0, Qt::AlignCenter);
  return body;
}

}  // namespace fe

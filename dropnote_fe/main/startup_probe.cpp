/*
 * An event filter on the window catches its first paint and arms two timers in turn, one to report
 * that frame and one to report the idle state and quit. The filter is the window's child and the
 * timers' context, so destroying the window cancels whatever is still due.
 */
#include "main/startup_probe.hpp"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace fe {
namespace {

long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    // From "VmRSS: 123456 kB" this cuts the label, trims, and takes "123456". The result is -1
    // when the file or the line cannot be had.
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

class FirstFrame : public QObject {
 public:
  FirstFrame(QWidget* window, qint64 t0, int idleMs) : QObject(window), t0_(t0), idleMs_(idleMs) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the first paint counts. The event is passed on, so the window still draws itself.
    if (!done_ && event->type() == QEvent::Paint) {
      done_ = true;
      // Queued: it runs once this paint has been drawn and flushed to the display.
      QTimer::singleShot(0, this, [this] {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        // The launch time comes from outside this process, hence the wall clock above. A
        // difference of 250000000 ns prints as 250.0.
        std::printf("first-frame-ms %.1f rss-kb %ld\n", static_cast<double>(now - t0_) / 1e6, residentKiB());
        std::fflush(stdout);
        QTimer::singleShot(idleMs_, this, [] {
          std::printf("idle-rss-kb %ld\n", residentKiB());
          std::fflush(stdout);
          QApplication::quit();
        });
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  qint64 t0_;
  int idleMs_;
  bool done_ = false;
};

}  // namespace

void installStartupProbe(QWidget* window) {
  const QByteArray t0 = qgetenv("DROPNOTE_FE_BENCH_T0");
  if (t0.isEmpty()) return;
  bool ok = false;
  const int idle = qEnvironmentVariableIntValue("DROPNOTE_FE_BENCH_IDLE_MS", &ok);
  // Owned by the window. `ok` keeps an idle time set to 0 apart from one that is unset or not a
  // number, which gives 3000.
  new FirstFrame(window, t0.toLongLong(), ok ? idle : 3000);
}

}  // namespace fe

// Records what an X display shows while a program starts: launches the program, grabs the whole
// screen as fast as the server answers for the given time, then ends the program and writes each
// distinct picture as fNNN_TTTT.Tms.png (TTTT.T: milliseconds since the launch). Prints the number
// of pictures and the mean time between two grabs, in ms.
//
// Each grab is one GetImage request, which the X server answers between two requests of other
// clients, so a picture never shows a drawing operation half done. (Reading an Xvfb -fbdir
// framebuffer file instead does: it can catch the server mid-way through copying a window's
// back buffer and shows torn pictures that no client ever drew.)
//
//   frame_grab OUT_DIR SECONDS PROGRAM [ARGS...]      (DISPLAY names the display)
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: frame_grab OUT_DIR SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]);
  const qint64 span_ms = static_cast<qint64>(QString::fromLocal8Bit(argv[2]).toDouble() * 1000);
  QStringList args;
  for (int i = 4; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !QDir().mkpath(out)) return 1;

  // Kept in memory while recording: writing files between grabs would leave gaps.
  constexpr std::size_t kMaxFrames = 400;
  std::vector<std::pair<double, QImage>> frames;
  long grabs = 0;
  QImage last = screen->grabWindow(0).toImage();
  frames.emplace_back(0.0, last);

  QProcess program;
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.setStandardOutputFile(QProcess::nullDevice());
  QElapsedTimer clock;
  clock.start();
  program.start(QString::fromLocal8Bit(argv[3]), args);
  if (!program.waitForStarted()) return 1;
  while (clock.elapsed() < span_ms && frames.size() < kMaxFrames) {
    QImage now = screen->grabWindow(0).toImage();
    ++grabs;
    if (now != last) {
      frames.emplace_back(static_cast<double>(clock.nsecsElapsed()) / 1e6, now);
      last = std::move(now);
    }
  }
  const double grab_ms = static_cast<double>(clock.elapsed()) / static_cast<double>(std::max(grabs, 1L));
  program.terminate();
  if (!program.waitForFinished(5000)) program.kill();

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const QString name = QString::asprintf("f%03zu_%06.1fms.png", i, frames[i].first);
    frames[i].second.save(out + '/' + name);
  }
  std::printf("%zu %.1f\n", frames.size(), grab_ms);
  return 0;
}

/*
 * Sends a line to one process-wide replaceable sink, or to stdout as UTF-8 while that sink is
 * empty.
 */
#include "utils/console.hpp"

#include <cstdio>

namespace fe {
namespace {
// Built on first use, whatever the order of static initialization.
LineSink& installedSink() {
  static LineSink sink;
  return sink;
}
}  // namespace

void printLine(const QString& line) {
  if (auto& sink = installedSink()) {
    sink(line);
    return;
  }
  const QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

LineSink setLineSink(LineSink sink) { return std::exchange(installedSink(), std::move(sink)); }

}  // namespace fe

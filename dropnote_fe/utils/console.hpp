// The front end's diagnostics: plain lines on the standard output (the gRPC client's lines begin
// with "✅", "🔴" or "🔄"). Tests install a sink to read them. GUI thread only.
#pragma once

#include <QString>

#include <functional>

namespace fe {

using LineSink = std::function<void(const QString&)>;

// Writes one line to the installed sink, or to the standard output (flushed) when there is none.
void printLine(const QString& line);

// Installs `sink` (an empty one restores the standard output); returns the previous sink.
LineSink setLineSink(LineSink sink);

}  // namespace fe

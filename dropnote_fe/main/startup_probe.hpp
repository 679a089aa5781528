// For the start-up benchmark only (bench/fe): when DROPNOTE_FE_BENCH_T0 holds the wall-clock
// time in nanoseconds at which the program was launched, the window's first frame prints
// "first-frame-ms <ms since launch> rss-kb <resident KiB>", and after DROPNOTE_FE_BENCH_IDLE_MS
// more (default 3000; the initial load done, everything idle) "idle-rss-kb <KiB>", then the
// program quits. Without the variable nothing is installed.
#pragma once

class QWidget;

namespace fe {

void installStartupProbe(QWidget* window);

}  // namespace fe

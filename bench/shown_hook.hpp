#pragma once

// Start-up benchmark hook: once the window's first frame has been drawn and
// handed to the display server, print the time since the launcher started us
// and quit. The launcher passes its clock (CLOCK_MONOTONIC, nanoseconds) in
// VELMORAS_BENCH_T0_NS right before it starts the program.

#include <time.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

namespace velmoras::bench {

class ShownHook : public QObject {
 public:
  explicit ShownHook(QWindow* window) : QObject(window) { window->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Expose && !done_ && static_cast<QWindow*>(watched)->isExposed()) {
      done_ = true;
      // Queued: runs after the expose has been painted and flushed.
      QMetaObject::invokeMethod(this, [] { report(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  static void report() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* t0 = std::getenv("VELMORAS_BENCH_T0_NS");
    const long long start = t0 != nullptr ? std::atoll(t0) : 0;
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    std::printf("shown_ms=%.3f\n", static_cast<double>(ns - start) / 1e6);
    std::fflush(stdout);
    QCoreApplication::exit(0);
  }
  bool done_ = false;
};

// Call before show(): creates the native window and watches it.
inline void exitWhenShown(QWidget* w) {
  w->winId();
  new ShownHook(w->windowHandle());
}

}  // namespace velmoras::bench

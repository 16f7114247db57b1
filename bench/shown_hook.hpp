#pragma once

// Start-up benchmark hook: once the window's first frame has been drawn and
// handed to the display server, print the time since the launcher started us
// and quit. The launcher passes its clock (CLOCK_MONOTONIC, nanoseconds) in
// VELMORAS_BENCH_T0_NS right before it starts the program.

#include <time.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>

namespace velmoras::bench {

inline void reportShown() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* t0 = std::getenv("VELMORAS_BENCH_T0_NS");
  const long long start = t0 != nullptr ? std::atoll(t0) : 0;
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  std::printf("shown_ms=%.3f\n", static_cast<double>(ns - start) / 1e6);
  std::fflush(stdout);
  QCoreApplication::exit(0);
}

// Watches `window`, or with none every window of the application for the
// first one of a QMainWindow to be exposed.
class ShownHook : public QObject {
 public:
  explicit ShownHook(QWindow* window) : QObject(window), window_(window) { window->installEventFilter(this); }
  ShownHook() : QObject(QCoreApplication::instance()) { QCoreApplication::instance()->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::Expose || done_ || !watched->isWindowType()) return false;
    auto* window = static_cast<QWindow*>(watched);
    if (!window->isExposed() || (window_ != nullptr ? window != window_ : !ofMainWindow(window))) return false;
    done_ = true;
    // Queued: runs after the expose has been painted and flushed.
    QMetaObject::invokeMethod(this, [] { reportShown(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  static bool ofMainWindow(QWindow* window) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowHandle() == window) return qobject_cast<QMainWindow*>(w) != nullptr;
    }
    return false;
  }
  QWindow* window_ = nullptr;
  bool done_ = false;
};

// Call before show(): creates the native window and watches it.
inline void exitWhenShown(QWidget* w) {
  w->winId();
  new ShownHook(w->windowHandle());
}

// Call as the application object is made (Q_COREAPP_STARTUP_FUNCTION), for
// a program whose main window the caller never sees.
inline void exitWhenMainWindowShown() { new ShownHook(); }

}  // namespace velmoras::bench

// Linked with the program's own main.cpp, so the start-up is the program's:
// the user environment set up in main and again in Run, the application
// object, buildApp, the window shown. This adds only the report once the main
// window's first frame is on screen, and the quit.
#include <QCoreApplication>

#include "bench/shown_hook.hpp"

namespace {
void watchMainWindow() { velmoras::bench::exitWhenMainWindowShown(); }
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(watchMainWindow)

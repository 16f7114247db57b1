#pragma once

#include <QByteArray>

namespace velmoras::ui {

// Builds the main window and the application object, runs the event loop and
// returns when the application has quit.
void Run(int& argc, char** argv, const QByteArray& iconSVG);

}  // namespace velmoras::ui

#include "internal/ui/app.hpp"

namespace velmoras::ui {

// Cook and Boot ISO start nothing yet.
void App::cookAction() {}
void App::grubAction() {}

}  // namespace velmoras::ui

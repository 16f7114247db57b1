// From Cook to the recipe browser on screen, with the collection already in
// the recipe root of the target user (bench/run_cook_browser_bench.sh sets it
// up).
//
//   cook_browser_bench [--runs N]
//
// Builds the application as Run does and shows its window. Then, one warm-up
// round and N counted rounds (default 10): the time from the start of
// App::cookAction until the browser's first frame has been painted and handed
// to the display server; the browser is closed before the next round. The
// recipe search alone (FindRecipes as the browser calls it) is timed in the
// same rounds, right after, for the share it takes.
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/kettrin/recipe.hpp"
#include "internal/kettrin/root.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
  double min, median;
};
Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

QDialog* shownBrowser() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QLatin1String("recipeBrowser") && w->isVisible()) return qobject_cast<QDialog*>(w);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  velmoras::system::SetupUserEnvironment();
  QApplication guiApp(argc, argv);
  auto app = velmoras::ui::buildApp(&guiApp, QByteArray());
  app->win->show();

  auto root = velmoras::kettrin::GetKettrinRoot();
  if (!root || velmoras::kettrin::IsKettrinDirMissingOrEmpty(*root)) {
    std::fprintf(stderr, "no recipe collection in the target user's recipe root\n");
    return 1;
  }
  std::vector<double> shown, search;
  size_t recipes = 0;
  int round = 0;  // round 0 is the warm-up
  std::function<void()> startRound = [&] {
    const auto t0 = Clock::now();
    app->cookAction();
    QDialog* browser = shownBrowser();
    if (browser == nullptr) {
      std::fprintf(stderr, "the recipe browser did not open\n");
      QApplication::exit(1);
      return;
    }
    velmoras::ui::whenShown(browser, [&, browser, t0] {
      const double ms = Ms(Clock::now() - t0);
      browser->reject();
      const auto s0 = Clock::now();
      auto found = velmoras::kettrin::FindRecipes({velmoras::platform::JoinPath(*root, "recipes"), *root});
      const double searchMs = Ms(Clock::now() - s0);
      recipes = found ? found->size() : 0;
      if (round++ > 0) {
        shown.push_back(ms);
        search.push_back(searchMs);
      }
      if (round > runs) {
        QApplication::exit(0);
        return;
      }
      QTimer::singleShot(0, startRound);
    });
  };
  QTimer::singleShot(0, startRound);
  if (int rc = QApplication::exec(); rc != 0) return rc;

  const Summary s = Summarise(shown), f = Summarise(search);
  std::printf("rounds %d, %zu recipes\n", runs, recipes);
  std::printf("Cook to browser shown: min %7.1f ms  median %7.1f ms\n", s.min, s.median);
  std::printf("FindRecipes alone:     min %7.1f ms  median %7.1f ms\n", f.min, f.median);
  return 0;
}

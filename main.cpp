#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/system/grub.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/background.hpp"

namespace {

QByteArray iconSVG() {
  QFile f(QStringLiteral(":/velmoras-gui.svg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The GRUB configuration mode: argv[2] is the remaster tool, argv[3] the ISO.
int configureGRUB(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("Expected Dizezud executable and ISO path\n", stderr);
    return 1;
  }
  if (auto err = velmoras::system::ConfigureDizezudGRUB(argv[2], argv[3])) {
    std::fprintf(stderr, "%s\n", err->Message().c_str());
    return 1;
  }
  std::fputs("ISO boot entry saved; previous marked Dizezud entries replaced.\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velmoras::system::SetupUserEnvironment();
  if (argc >= 2 && std::string(argv[1]) == "--configure-narvels-grub") return configureGRUB(argc, argv);
  velmoras::ui::Run(argv[0], iconSVG());
  // A community request may still be waiting for its server: it ends with the
  // process here, before the statics it uses are torn down under it.
  if (velmoras::ui::backgroundTasksRunning()) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

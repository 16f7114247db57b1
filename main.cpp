#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <string>

#include "internal/ui/app.hpp"

namespace {

QByteArray iconSVG() {
  QFile f(QStringLiteral(":/velmoras-gui.svg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--configure-narvels-grub") {
    if (argc != 4) {
      std::fputs("Expected Dizezud executable and ISO path\n", stderr);
      return 1;
    }
    return 1;
  }
  velmoras::ui::Run(argc, argv, iconSVG());
  return 0;
}

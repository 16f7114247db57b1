// How late the GUI thread gets while the community panel connects to a server
// that takes its time to answer. Under the offscreen platform (or any other),
// each round shows the panel in a 900 x 700 window, types an address, presses
// Connect Machine to Community and keeps a 5 ms precise timer running until the
// answer has been shown. A paired idle round of the same length, with the same
// timer and no request, is the yardstick for the machine's own noise.
//
//   community_connect_bench [ROUNDS] [DELAY_MS]   (defaults 5 and 6000)
#include <httplib.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/community/model.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/tab_community.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(5);

// A community server that holds every PUT back for `delay`.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) {
    server_.Put(".*", [this, delay](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      stop_.wait_for(lock, delay, [this] { return stopping_; });
      res.set_content("{}", "application/json");
    });
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs the event loop with the probe timer until `done` says so (checked on
// every tick); returns the worst lateness of a tick and the time taken.
struct Probe {
  double worstMs = 0;
  double elapsedMs = 0;
};
Probe runProbe(const std::function<bool()>& done, const std::function<void()>& start) {
  Probe p;
  QEventLoop loop;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTick);
  Clock::time_point last = Clock::now();
  const Clock::time_point begin = last;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    p.worstMs = std::max(p.worstMs, std::chrono::duration<double, std::milli>(now - last - kTick).count());
    last = now;
    if (done()) loop.quit();
  });
  tick.start();
  QTimer::singleShot(0, [&] {
    last = Clock::now();
    start();  // inside the loop, so a handler that blocks shows as lateness
  });
  loop.exec();
  p.elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto delay = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 6000);
  char dir[] = "/tmp/velmoras-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("XDG_CONFIG_HOME", dir, 1);  // the saved profile goes here
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  SlowServer server(delay);
  setenv("DIZEZUD_COMMUNITY_ENDPOINT", (server.URL() + "/api/community").c_str(), 1);
  // The avatar request goes to the same loopback server, never to the real service.
  auto builtIn = velmoras::community::GetBuiltInAddresses();
  builtIn.Gravatar = server.URL();
  velmoras::community::SetBuiltInAddresses(builtIn);

  QApplication app(argc, argv);
  std::vector<double> connectWorst, idleWorst;
  std::printf("round  connect: worst lateness, press handler, time   idle: worst lateness\n");
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(std::filesystem::path(dir) / "velmoras-dizezud");
    QWidget window;
    auto [panel, current] = velmoras::ui::buildCommunityPanel(&window);
    (new QVBoxLayout(&window))->addWidget(panel);
    window.resize(900, 700);
    window.show();
    auto* email = panel->findChild<QLineEdit*>(QStringLiteral("emailEntry"));
    auto* action = panel->findChild<QPushButton*>(QStringLiteral("communityActionButton"));
    email->setText(QStringLiteral("bench@velmoras.example"));
    // The window's first paint and the avatar fetch are not part of the connect.
    const auto settle = Clock::now() + std::chrono::milliseconds(600);
    while (Clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    double clickMs = 0;
    const Probe connect = runProbe([&] { return current().Enabled && action->isEnabled(); },
                                   [&] {
                                     const auto t0 = Clock::now();
                                     action->click();
                                     clickMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                                   });
    const Probe idle = runProbe(
        [&, until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::milli>(connect.elapsedMs))] {
          return Clock::now() >= until;
        },
        [] {});
    connectWorst.push_back(connect.worstMs);
    idleWorst.push_back(idle.worstMs);
    std::printf("%5d  %8.1f ms, %6.2f ms, %6.0f ms            %8.1f ms\n", r + 1, connect.worstMs, clickMs,
                connect.elapsedMs, idle.worstMs);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w != &window) w->close();  // the success dialog
    }
  }
  std::printf("connect: worst lateness min %.1f ms, median %.1f ms\n",
              *std::min_element(connectWorst.begin(), connectWorst.end()), median(connectWorst));
  std::printf("idle:    worst lateness min %.1f ms, median %.1f ms\n",
              *std::min_element(idleWorst.begin(), idleWorst.end()), median(idleWorst));
  while (velmoras::ui::backgroundTasksRunning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  std::filesystem::remove_all(dir);
  return 0;
}

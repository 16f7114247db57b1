/*
 * Tests how community participation reaches the log and the community server. Each test enters a
 * private mount namespace and builds a Remaster before any AppHarness. Remaster mounts an empty
 * /home and points every built-in community address and the endpoint variable at one loopback
 * server, and its destructor waits out background tasks. A run is started by clicking Create ISO
 * and is made to fail, hold or release through h.tools; the server's request count and record show
 * whether a sync was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTabWidget>
#include <optional>
#include <string>

#include "internal/community/client.hpp"
#include "internal/community/model.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/toolbar.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using community::CommunityData;
using testsupport::AppHarness;
using testsupport::LoopbackServer;
using testsupport::ScopedEnv;
using testsupport::WaitUntil;

// Registered with gtest during static initialisation, so the environment is set up before the
// first test and torn down after the last; the pointer exists only to receive the call.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("app-community-test"));

const std::string kEmail = "ann@example.org";
// Computed by the library function rather than written out, so the expected log text and request
// path follow whatever it derives from kEmail.
const std::string kAuthorID = community::ComputeAuthorID(kEmail);

// Inside the test's private mount namespace: the build directory is the
// test's own, and the community server a loopback one.
struct Remaster {
  // Members are built before this body, so server already has a URL when the three addresses are
  // pointed at it, and any request the app makes is counted there.
  Remaster() {
    EXPECT_TRUE(testsupport::MountTmpfs("/home"));
    community::SetBuiltInAddresses(
        {.CommunityDefault = server.URL(), .CommunityFallback = server.URL(), .Gravatar = server.URL()});
  }
  ~Remaster() {
    // Waits for a sync still in flight to finish before the members, server included, are
    // destroyed after this body.
    EXPECT_TRUE(WaitUntil([] { return !backgroundTasksRunning(); }));
  }
  // The command echo that follows the participation line; it takes h because the tool's path
  // belongs to the harness.
  std::string Echo(AppHarness& h) { return "$ " + h.tools.ToolPath() + " remaster --path /home/dizezud\n\n"; }

  LoopbackServer server;
  ScopedEnv endpoint{"DIZEZUD_COMMUNITY_ENDPOINT", server.URL() + "/api/community"};
};

TEST(CommunityParticipationTest, LineAtTheStartOfTheLog) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Remaster r;
  struct Case {
    const char* name;
    std::optional<CommunityData> comm;  // none: no getter
    std::string line;
  } cases[] = {
      {"active with an e-mail", CommunityData{kAuthorID, kEmail, true, "narvel_pat_mine"},
       "[community] Community participation active (ann@example.org, author_id: " + kAuthorID.substr(0, 16) +
           "...)\n\n"},
      {"active without an e-mail", CommunityData{"0123456789abcdef", "", true, ""},
       "[community] Community participation active (author_id: 0123456789abcdef)\n\n"},
      {"active without an ID", CommunityData{"", kEmail, true, ""},
       "[community] Community participation active (ann@example.org, author_id: )\n\n"},
      {"disabled", CommunityData{kAuthorID, kEmail, false, ""}, "[community] Community participation: disabled\n\n"},
      {"no getter", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h;
    if (c.comm) {
      h.app->getCommunityData = [comm = *c.comm] { return comm; };
    } else {
      // With no getter the log begins straight with the echo, which is why this case's expected
      // line is empty.
      h.app->getCommunityData = nullptr;
    }
    // exit 1 makes the run fail, so even the active cases must leave the server count at zero.
    h.tools.Set("exit", "1");
    h.app->tbCreateISO->click();
    ASSERT_TRUE(h.WaitIdle());
    // In the first case the ID is cut to 16 characters and followed by '...'. The second case's
    // 16-character ID is shown whole with no suffix, and an empty e-mail drops both the address
    // and its comma.
    EXPECT_THAT(h.Log(), testing::StartsWith(c.line + r.Echo(h)));
    // A failed run is not synchronised, whatever the participation.
    EXPECT_FALSE(backgroundTasksRunning());
    EXPECT_EQ(r.server.Count(), 0u);
  }
}

TEST(CommunityParticipationTest, TheCommunityTabHoldsThePanelThatTheGetterReads) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Remaster r;
  AppHarness h;
  h.app->mainTabs->setCurrentIndex(1);
  auto* email = h.app->mainTabs->widget(1)->findChild<QLineEdit*>(QStringLiteral("emailEntry"));
  ASSERT_NE(email, nullptr);
  // The getter returns kEmail for this input, so the panel's value is trimmed and lowercased.
  email->setText(QStringLiteral(" Ann@Example.org"));
  ASSERT_TRUE(h.app->getCommunityData);
  EXPECT_EQ(h.app->getCommunityData().Email, kEmail);
  h.tools.Set("exit", "1");
  h.app->tbCreateISO->click();
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_THAT(h.Log(), testing::StartsWith("[community] Community participation: disabled\n\n" + r.Echo(h)));
}

TEST(CommunityParticipationTest, ThePanelIsBuiltOnceTheWindowIsOnScreen) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Remaster r;
  AppHarness h;
  // The panel must appear without its tab being selected, and building it must not change the
  // current tab.
  ASSERT_EQ(h.app->mainTabs->currentIndex(), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return h.app->mainTabs->widget(1)->findChild<QLineEdit*>(QStringLiteral("emailEntry")) != nullptr;
  }));
  EXPECT_EQ(h.app->mainTabs->currentIndex(), 0);
}

TEST(CommunitySyncTest, AfterASuccessfulRunTheProfileIsUpdated) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Remaster r;
  struct Case {
    const char* name;
    int status;
    std::string body, line;
  } cases[] = {
      {"confirmed", 200, R"({"token": "narvel_pat_unused"})",
       "[community] Machine status confirmed on " + r.server.URL() + "/api/community"},
      {"refused", 500, "down\n",
       "[community] Warning: failed to sync machine to community server: server error (500): down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.server.SetHandler(
        [&c](const LoopbackServer::Request&) { return LoopbackServer::Reply{.status = c.status, .body = c.body}; });
    // The server outlives each harness, so requests are counted from this point.
    const size_t before = r.server.Count();
    AppHarness h;
    // Enabled only while the run goes on: the state at the completion counts.
    bool enabled = false;
    // enabled is captured by reference, so the getter reads whatever value it holds when called.
    // The token's surrounding spaces must be gone by the time it reaches the header.
    h.app->getCommunityData = [&enabled] { return CommunityData{kAuthorID, kEmail, enabled, " narvel_pat_mine "}; };
    h.tools.Set("hold");
    h.app->tbCreateISO->click();
    // Once the held marker exists the run is in progress, so participation is switched on mid-run.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(h.tools.rec / "held"); }));
    enabled = true;
    h.tools.Set("release");
    ASSERT_TRUE(h.WaitIdle());
    // The last line of the log (which keeps no final line break).
    ASSERT_TRUE(WaitUntil([&] { return h.Log().ends_with("\n" + c.line); })) << h.Log();
    EXPECT_THAT(h.Log(), testing::StartsWith("[community] Community participation: disabled\n\n"));
    auto sent = r.server.Requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "PUT");
    EXPECT_EQ(sent.back().path, "/api/community/" + kAuthorID);
    EXPECT_EQ(sent.back().Header("X-Dizezud-Artisan-Token"), "narvel_pat_mine");
    // The completion dialog did not wait for it, nor does the busy rule.
    EXPECT_EQ(testsupport::MessageTitles("infoDialog"), QStringList{"Remaster completed"});
  }

  // Disabled at the completion: nothing is sent.
  AppHarness h;
  h.app->getCommunityData = [] { return CommunityData{kAuthorID, kEmail, false, ""}; };
  const size_t before = r.server.Count();
  h.app->tbCreateISO->click();
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_FALSE(backgroundTasksRunning());
  EXPECT_EQ(r.server.Count(), before);
}

TEST(CommunitySyncTest, WindowGoneBeforeTheServerAnswers) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  Remaster r;
  r.server.SetHandler([](const LoopbackServer::Request&) {
    // The long delay keeps the request open after the window is destroyed, until ReleaseHeld lets
    // it go.
    return LoopbackServer::Reply{.status = 200, .body = "{}", .delay = std::chrono::minutes(10)};
  });
  {
    AppHarness h;
    h.app->getCommunityData = [] { return CommunityData{kAuthorID, kEmail, true, ""}; };
    h.app->tbCreateISO->click();
    ASSERT_TRUE(h.WaitIdle());
    // The request reached the server while the window still existed; leaving the block destroys
    // it.
    ASSERT_TRUE(WaitUntil([&] { return r.server.Count() == 1; }));
  }
  EXPECT_TRUE(backgroundTasksRunning());
  r.server.ReleaseHeld();
  // Its log line has nowhere to go and is dropped.
  ASSERT_TRUE(WaitUntil([] { return !backgroundTasksRunning(); }));
  // Handles whatever the finished task posted after the window was destroyed; returning from this
  // call is the check.
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace velmoras::ui

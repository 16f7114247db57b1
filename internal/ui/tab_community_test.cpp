/*
 * Tests the Community tab built by buildCommunityPanel and the dialog shown by
 * showGeneratedTokenDialog, driving real widgets that are found by object name. Each CommunityTest
 * points the community endpoint, both built-in addresses and the avatar service at one loopback
 * server. It also gives the settings a temporary XDG config directory and fixes the machine
 * identifier, so requests and saved files can be compared exactly. Panel puts the built content in
 * a shown window; tests press buttons and wait until the action button is enabled again, the sign
 * that a request was answered. They then check texts, dialogs, recorded requests and the settings
 * file.
 */
#include "internal/ui/tab_community.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/community/client.hpp"
#include "internal/community/machine_id.hpp"
#include "internal/community/model.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/text.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/icons.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

namespace fs = std::filesystem;
using community::CommunityData;
using testsupport::LoopbackServer;
using testsupport::MessageTexts;
using testsupport::MessageTitles;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Registered at static initialisation so it is in place before any test runs; the variable exists
// only to force that registration, and gtest owns the environment.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("community-test"));

const std::string kEmail = "ann@example.org";
// Computed with the same function the panel uses, so paths, bodies and labels are compared against
// it rather than against a literal digest.
const std::string kAuthorID = community::ComputeAuthorID(kEmail);

// An 8×8 solid red image encoded as PNG. avatarIsRed checks only the centre pixel, so after the
// panel scales it to avatarPixelSize it still reads as red.
QByteArray redPNG() {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The community server and the avatar service on one loopback server, the
// settings in a directory of the test's own, a fixed machine identifier.
class CommunityTest : public testing::Test {
 protected:
  CommunityTest() {
    // Rooted under `ids`, the directory DIZEZUD_MACHINE_ID_PATH points at, so GetMachineUUID and
    // the "uuid" in every expected Body stay the same from run to run.
    platform::SetEffectiveUIDForTesting(1000);  // not root: no ownership hand-back
    testsupport::WriteFile(ids / "machine-id", "0123456789abcdef0123456789abcdef\n");
    // Nothing may reach a real host, whichever address the code picks.
    saved = community::SetBuiltInAddresses({.CommunityDefault = server.URL() + "/default",
                                            .CommunityFallback = server.URL() + "/fallback",
                                            .Gravatar = server.URL()});
    // The default answer for PUT and DELETE, so a test that never calls Answer still gets a
    // success with an empty JSON object.
    Answer(200, "{}");
  }
  // Closes leftover message boxes and token dialogs and runs deferred deletes, then waits for
  // background requests. This happens before the addresses are restored and before the server
  // member is destroyed, so no late request reaches a real host or a stopped server.
  ~CommunityTest() override {
    testsupport::CloseMessageBoxes();
    for (QWidget* w : testsupport::Shown<QDialog>("generatedTokenDialog")) w->close();
    testsupport::FlushDeletes();
    EXPECT_TRUE(WaitUntil([] { return !backgroundTasksRunning(); }));
    community::SetBuiltInAddresses(saved);
    platform::SetEffectiveUIDForTesting(std::nullopt);
  }

  // The server's answer to PUT and DELETE; avatars are always a red image.
  void Answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    // GET always gets the red image, whatever the status, so avatar fetches succeed even in cases
    // that answer PUT or DELETE with an error. A non-zero delay holds the reply, which
    // WindowClosedWhileARequestRuns relies on.
    server.SetHandler([status, body, delay](const LoopbackServer::Request& r) -> LoopbackServer::Reply {
      if (r.method == "GET") return {.body = redPNG().toStdString(), .contentType = "image/png"};
      return {.status = status, .body = body, .delay = delay};
    });
  }
  // The server keeps every request of the test, so callers take a size before acting and compare
  // against it; this keeps requests from earlier loop cases from counting.
  std::vector<LoopbackServer::Request> Sent(const std::string& method) {
    std::vector<LoopbackServer::Request> out;
    for (auto& r : server.Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  std::string SettingsPath() { return config / "velmoras-dizezud/community.json"; }
  void Settings(const std::string& json) {
    fs::create_directories(config / "velmoras-dizezud");
    testsupport::WriteFile(SettingsPath(), json);
  }
  // The exact JSON body a request must carry: keys in alphabetical order, "email" only when
  // enabled. For example, Body(false, kEmail) has just author_id, enabled false and uuid, which is
  // what a removal sends.
  std::string Body(bool enabled, const std::string& email, const std::string& authorID = kAuthorID) {
    std::string body = "{\"author_id\":\"" + authorID + "\",";
    if (enabled) body += "\"email\":\"" + email + "\",";
    return body + "\"enabled\":" + (enabled ? "true" : "false") + ",\"uuid\":\"" + community::GetMachineUUID() + "\"}";
  }

  // Declaration order matters: server, config and ids are built before the ScopedEnv members that
  // read their URL or paths, and they are destroyed after those members restore the environment.
  LoopbackServer server;
  TempDir config, ids;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.Path()};
  // Unset, so the settings path comes only from XDG_CONFIG_HOME and the fake non-root UID.
  ScopedEnv sudoUser{"SUDO_USER", std::nullopt};
  ScopedEnv endpoint{"DIZEZUD_COMMUNITY_ENDPOINT", server.URL() + "/api/community"};
  ScopedEnv census{"CENSUS_COMMUNITY_URL", std::nullopt};
  ScopedEnv machineID{"DIZEZUD_MACHINE_ID_PATH", ids / "machine-id"};
  community::BuiltInAddresses saved;
};

// The panel in a shown window, as Run holds it.
struct Panel {
  // The window is shown so that isVisible, which feedback() relies on, reports the real state. The
  // window is declared first, so it outlives `content` and `get`.
  explicit Panel(std::function<void(const CommunityData&)> onUpdate = {}) {
    auto built = buildCommunityPanel(&window, std::move(onUpdate));
    content = built.first;
    get = built.second;
    (new QVBoxLayout(&window))->addWidget(content);
    window.resize(700, 600);
    window.show();
  }
  template <class T>
  T* find(const char* name) {
    return content->findChild<T*>(QLatin1String(name));
  }
  QLineEdit* email() { return find<QLineEdit>("emailEntry"); }
  QLineEdit* token() { return find<QLineEdit>("tokenEntry"); }
  QPushButton* action() { return find<QPushButton>("communityActionButton"); }
  QPushButton* copy() { return find<QPushButton>("copyTokenButton"); }
  QLabel* label(const char* name) { return find<QLabel>(name); }
  std::string status() { return label("statusLabel")->text().toStdString(); }
  std::string authorIDText() { return label("authorIDLabel")->text().toStdString(); }
  // "" while hidden.
  std::string feedback() {
    QLabel* l = label("feedbackLabel");
    return l->isVisible() ? l->text().toStdString() : "";
  }
  // A dynamic property the panel sets on the button: "high" while not connected and "danger" while
  // connected, as the tests below expect.
  std::string importance() { return action()->property("importance").toString().toStdString(); }
  QImage avatar() { return label("avatarImage")->pixmap().toImage(); }
  // A null image means nothing has been drawn yet, which counts as not red rather than failing on
  // pixelColor.
  bool avatarIsRed() {
    const QImage a = avatar();
    return !a.isNull() && a.pixelColor(a.width() / 2, a.height() / 2) == QColor(Qt::red);
  }
  // The avatar debounce timer. While it is active a fetch is scheduled but not yet sent, so a test
  // can tell "will fetch" from "has fetched".
  bool avatarTimerPending() { return content->findChild<QTimer*>(QStringLiteral("gravatarTimer"))->isActive(); }
  // Presses the action button and waits for its request to be answered.
  void pressAndWait() {
    action()->click();
    // The panel disables the button for the length of a request and enables it when the answer has
    // been handled, so re-enabling marks completion.
    EXPECT_TRUE(WaitUntil([&] { return action()->isEnabled(); }));
  }

  QWidget window;
  QWidget* content = nullptr;
  CommunityDataFunc get;
};

const char kNotConnected[] = "Status: Machine not connected \u26AA";
const char kConnected[] = "Status: Machine connected to Community \u2705";

// The placeholder the panel shows when there is no avatar, rendered at avatarPixelSize so a QImage
// comparison with the label's pixmap is exact.
QImage accountIcon() { return themeIcon("avatar-default", QStyle::SP_DirHomeIcon).pixmap(avatarPixelSize).toImage(); }

// The fixture's config directory is empty, so the panel starts from default values: an editable
// e-mail field, no author ID and the placeholder icon.
TEST_F(CommunityTest, WithoutSettingsTheMachineIsNotConnected) {
  Panel p;
  EXPECT_EQ(p.email()->text(), "");
  EXPECT_TRUE(p.email()->isEnabled());
  EXPECT_EQ(p.authorIDText(), "");
  EXPECT_EQ(p.avatar(), accountIcon());
  EXPECT_EQ(p.status(), kNotConnected);
  EXPECT_EQ(p.action()->text(), "Connect Machine to Community");
  EXPECT_EQ(p.importance(), "high");
  EXPECT_EQ(p.feedback(), "");
  EXPECT_TRUE(p.token()->isEnabled());
  EXPECT_EQ(p.token()->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(p.copy()->isEnabled());
  EXPECT_FALSE(p.avatarTimerPending());
  // What a screen reader names them by.
  EXPECT_EQ(p.label("avatarImage")->accessibleName(), "Author avatar");
  EXPECT_EQ(p.email()->accessibleName(), "Author Email");
  EXPECT_EQ(p.token()->accessibleName(), "Community Token (narvel-pat)");
  // The exact code points of the emoji in the texts.
  EXPECT_EQ(p.status(), "Status: Machine not connected \xE2\x9A\xAA");
  // The help label is found by its opening text and then must also hold the paragraph about the
  // token; sawHelp stays false if no label starts that way.
  bool sawHelp = false;
  for (auto* l : p.content->findChildren<QLabel*>()) {
    if (l->text().startsWith(QStringLiteral("\u2139\uFE0F Leave blank"))) {
      sawHelp = l->text().contains(QStringLiteral("\n\u26A0\uFE0F The token is held in memory only"));
    }
  }
  EXPECT_TRUE(sawHelp);
}

// The first case shows the derived ID cut to 16 characters and starts an avatar fetch; the second
// has only a stored ID, which is shown in full, and there is nothing to fetch.
TEST_F(CommunityTest, LoadedRecordFillsThePanel) {
  struct Case {
    const char* name;
    std::string settings;
    std::string email, authorIDText, status, action, importance;
    bool avatarFetched;
    // ArtisanToken is never expected here: the getter returns "" because no token is loaded from
    // settings.
    CommunityData got;  // the getter
  } cases[] = {
      {"connected with an e-mail",
       R"({"email": "ann@example.org", "enabled": true})",
       kEmail,
       "Author ID (SHA-256): " + kAuthorID.substr(0, 16) + "...",
       kConnected,
       "Remove Machine from Server",
       "danger",
       true,
       {kAuthorID, kEmail, true, ""}},
      {"author ID alone",
       R"({"author_id": "cafe0123", "enabled": false})",
       "",
       "Author ID: cafe0123",
       kNotConnected,
       "Connect Machine to Community",
       "high",
       false,
       {"cafe0123", "", false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.settings);
    // Taken before the panel exists, because building the panel is what schedules the avatar
    // fetch.
    const size_t before = Sent("GET").size();
    Panel p;
    EXPECT_EQ(p.email()->text().toStdString(), c.email);
    // The e-mail field is locked while the machine is connected, so it stays editable only in the
    // case that is not connected.
    EXPECT_EQ(p.email()->isEnabled(), !c.got.Enabled);
    EXPECT_EQ(p.authorIDText(), c.authorIDText);
    EXPECT_EQ(p.status(), c.status);
    EXPECT_EQ(p.action()->text().toStdString(), c.action);
    EXPECT_EQ(p.importance(), c.importance);
    // Right after construction only the debounce timer runs; the GET follows once it fires.
    EXPECT_EQ(p.avatarTimerPending(), c.avatarFetched);
    if (c.avatarFetched) {
      ASSERT_TRUE(WaitUntil([&] { return p.avatarIsRed(); }));
      auto gets = Sent("GET");
      ASSERT_EQ(gets.size(), before + 1);
      // s=96 is avatarPixelSize, and the path uses the hashed address, never the address itself.
      EXPECT_EQ(gets.back().path, "/avatar/" + kAuthorID + "?s=96&d=identicon");
    } else {
      EXPECT_EQ(p.avatar(), accountIcon());
    }
    const CommunityData got = p.get();
    EXPECT_EQ(got.AuthorID, c.got.AuthorID);
    EXPECT_EQ(got.Email, c.got.Email);
    EXPECT_EQ(got.Enabled, c.got.Enabled);
    EXPECT_EQ(got.ArtisanToken, "");
  }
}

TEST_F(CommunityTest, AvatarIsFetchedOncePerPauseInTyping) {
  Panel p;
  // A burst of edits: one fetch, for the final text.
  QTest::keyClicks(p.email(), QString::fromStdString(" Ann@Example.ORG"));
  EXPECT_EQ(p.authorIDText(), "Author ID (SHA-256): " + kAuthorID.substr(0, 16) + "...");
  // The author ID label changes on every keystroke, yet no GET has been sent: the fetch waits for
  // the pause.
  EXPECT_EQ(Sent("GET").size(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return p.avatarIsRed(); }));
  EXPECT_FALSE(p.avatarTimerPending());
  auto gets = Sent("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/avatar/" + kAuthorID + "?s=96&d=identicon");
  EXPECT_EQ(gets[0].Header("User-Agent"), "velmoras-gui/1.0");

  // Emptied (or left blank) before the pause ends: the icon at once, and the
  // typed address is never fetched.
  for (const char* blank : {"", "   "}) {
    // One key restarts the timer, so the blanking below has a pending fetch to cancel.
    QTest::keyClicks(p.email(), QStringLiteral("x"));
    EXPECT_TRUE(p.avatarTimerPending());
    p.email()->setText(QString::fromLatin1(blank));
    EXPECT_EQ(p.authorIDText(), "Author ID: unavailable");
    EXPECT_EQ(p.avatar(), accountIcon());
    EXPECT_FALSE(p.avatarTimerPending());
  }
  EXPECT_EQ(Sent("GET").size(), 1u);
}

TEST_F(CommunityTest, FailedAvatarLeavesTheImage) {
  Panel p;
  p.email()->setText(QString::fromStdString(kEmail));
  ASSERT_TRUE(WaitUntil([&] { return p.avatarIsRed(); }));
  for (int status : {404, 200}) {  // an error, then an empty body
    SCOPED_TRACE(status);
    // Every request, GET included, now gets this reply, and neither a 404 nor an empty 200 body
    // decodes as an image.
    server.SetHandler([status](const LoopbackServer::Request&) {
      return LoopbackServer::Reply{.status = status, .contentType = "image/png"};
    });
    const size_t before = server.Count();
    // A new address each round changes the author ID, so a new fetch is sure to be sent.
    p.email()->setText(QStringLiteral("bob%1@example.org").arg(status));
    // The reply is handled on a background thread; processEvents then delivers its queued
    // completion to the GUI thread before the image is checked.
    ASSERT_TRUE(WaitUntil([&] { return server.Count() > before && !backgroundTasksRunning(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(p.avatarIsRed());
    EXPECT_EQ(p.feedback(), "");
    EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());
  }
}

// The cases cover a first connect that returns a padded token, a connect with a typed token, an
// address already registered (401) and a server failure whose body contains markup.
TEST_F(CommunityTest, Connect) {
  struct Case {
    const char* name;
    std::string token;  // as typed
    int status;
    std::string body;
    bool connected;
    std::string feedback;
    QStringList errors, infos;
    std::string tokenAfter;  // "" with a generated token dialog: the new token
    std::string generated;
  } cases[] = {
      {"first connect: a new token",
       "",
       201,
       R"({"artisan_token": "  narvel_pat_new  "})",
       true,
       "",
       {},
       {},
       "",
       "narvel_pat_new"},
      {"with a token",
       "  narvel_pat_mine ",
       200,
       "{}",
       true,
       "",
       {},
       {"\u2705 Machine successfully connected to your workshop!"},
       "  narvel_pat_mine ",
       ""},
      {"address already registered",
       "",
       401,
       "",
       false,
       "\u26A0\uFE0F This email is already registered. Please paste your valid narvel-pat token to associate this "
       "machine.",
       {"This email is already registered.\nPlease paste your valid narvel-pat token to associate this machine."},
       {},
       "",
       ""},
      {"server failure, shown as plain text",
       "",
       500,
       " <b>down</b> for maintenance\n",
       false,
       "\u26A0\uFE0F Error: server error (500): <b>down</b> for maintenance",
       {"server error (500): <b>down</b> for maintenance"},
       {},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts unconnected, and whether the file exists afterwards shows whether this case
    // saved.
    fs::remove_all(config / "velmoras-dizezud");
    // Cleared so the clipboard check below can only pass because this case put the generated token
    // there.
    QGuiApplication::clipboard()->clear();
    Answer(c.status, c.body);
    const size_t before = Sent("PUT").size();
    std::vector<CommunityData> updates;
    Panel p([&](const CommunityData& d) { updates.push_back(d); });
    // Trimmed and lower-cased before anything sees it.
    p.email()->setText(QStringLiteral(" Ann@Example.ORG "));
    p.token()->setText(QString::fromStdString(c.token));
    p.action()->click();
    // Checked before waiting: the status and the disabled button appear at the click, not when the
    // answer comes.
    EXPECT_EQ(p.status(), "Connecting to server...");
    EXPECT_FALSE(p.action()->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return p.action()->isEnabled(); }));

    auto puts = Sent("PUT");
    ASSERT_EQ(puts.size(), before + 1);
    EXPECT_EQ(puts.back().path, "/api/community/" + kAuthorID);
    EXPECT_EQ(puts.back().body, Body(true, kEmail));
    // The token goes out trimmed in both headers, and the Bearer header is empty when no token was
    // typed, while the field keeps what was typed.
    const std::string tok(platform::TrimSpace(c.token));
    EXPECT_EQ(puts.back().Header("X-Dizezud-Artisan-Token"), tok);
    EXPECT_EQ(puts.back().Header("Authorization"), tok.empty() ? "" : "Bearer " + tok);

    EXPECT_EQ(p.status(), c.connected ? kConnected : kNotConnected);
    EXPECT_EQ(p.email()->isEnabled(), !c.connected);
    EXPECT_EQ(p.feedback(), c.feedback);
    // Plain text, so the failure case's markup is shown as written instead of being rendered.
    EXPECT_EQ(p.label("feedbackLabel")->textFormat(), Qt::PlainText);
    EXPECT_EQ(MessageTexts("errorDialog"), c.errors);
    EXPECT_EQ(MessageTexts("infoDialog"), c.infos);
    if (!c.infos.isEmpty()) {
      EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Community"});
    }
    auto* tokenDialog = testsupport::ShownOne<QDialog>("generatedTokenDialog");
    EXPECT_EQ(tokenDialog != nullptr, !c.generated.empty());
    // A generated token replaces the field's text; otherwise the field keeps the text as it was
    // typed, spaces included.
    EXPECT_EQ(p.token()->text().toStdString(), c.generated.empty() ? c.tokenAfter : c.generated);
    if (!c.generated.empty()) {
      EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.generated);
    }

    // Saved only after a success, and never with the token.
    EXPECT_EQ(testsupport::Exists(SettingsPath()), c.connected);
    if (c.connected) {
      // Two-space indent, sorted keys and no token: only author_id, email and enabled are written.
      EXPECT_EQ(testsupport::ReadFile(SettingsPath()),
                "{\n  \"author_id\": \"" + kAuthorID + "\",\n  \"email\": \"" + kEmail + "\",\n  \"enabled\": true\n}");
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].AuthorID, kAuthorID);
      EXPECT_EQ(updates[0].Email, kEmail);
      EXPECT_TRUE(updates[0].Enabled);
      // The update carries the trimmed token even though the saved file leaves it out.
      EXPECT_EQ(updates[0].ArtisanToken, tok);
    } else {
      EXPECT_TRUE(updates.empty());
    }
    testsupport::CloseMessageBoxes();
    if (tokenDialog != nullptr) tokenDialog->close();
  }
}

// The address is one the panel rejects as invalid, so the click only shows a warning and sends
// nothing.
TEST_F(CommunityTest, InvalidAddressOrEnterSendsNothing) {
  Panel p;
  p.email()->setText(QStringLiteral("ann@example.o"));
  p.token()->setText(QStringLiteral("narvel_pat_mine"));
  // Enter in either field starts nothing.
  QTest::keyClick(p.email(), Qt::Key_Return);
  QTest::keyClick(p.token(), Qt::Key_Return);
  EXPECT_EQ(p.feedback(), "");
  // Only the action button validates; the Enter presses above showed nothing.
  p.action()->click();
  EXPECT_EQ(p.feedback(), "\u26A0\uFE0F Please enter a valid email address before proceeding.");
  EXPECT_TRUE(p.action()->isEnabled());
  EXPECT_EQ(p.status(), kNotConnected);
  EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());
  EXPECT_TRUE(MessageTexts("infoDialog").isEmpty());
  // The next edit hides the warning.
  p.email()->setText(QString::fromStdString(kEmail));
  EXPECT_EQ(p.feedback(), "");
  // Even with a valid address, Enter starts no connect.
  QTest::keyClick(p.email(), Qt::Key_Return);
  EXPECT_EQ(p.status(), kNotConnected);
  // Waits for the avatar fetch started by the edit, so the PUT count is checked only once nothing
  // is still running.
  EXPECT_TRUE(WaitUntil([&] { return !backgroundTasksRunning(); }));
  EXPECT_TRUE(Sent("PUT").empty());
}

// A status of 0 marks cases that must send no DELETE: a blank token fails before any confirmation,
// and a refused confirmation stops after it.
TEST_F(CommunityTest, Remove) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<bool> confirm;  // none: no confirmation is asked
    int status;
    bool connected;
    std::string feedback;
    QStringList errors, infos;
  } cases[] = {
      {"blank token",
       "   ",
       std::nullopt,
       0,
       true,
       "\u26A0\uFE0F Your narvel-pat token is required in the Community Token field to remove this machine from the "
       "server.",
       {"Your narvel-pat token is required in the Community Token field to remove this machine from the server."},
       {}},
      {"confirmation refused", "narvel_pat_mine", false, 0, true, "", {}, {}},
      {"removed", " narvel_pat_mine ", true, 204, false, "", {}, {"Machine successfully removed from Community."}},
      {"token refused",
       "narvel_pat_mine",
       true,
       401,
       true,
       "\u26A0\uFE0F Removal error: invalid narvel-pat token. Unable to remove machine",
       {"invalid narvel-pat token. Unable to remove machine"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so every panel starts connected whatever the previous case saved.
    Settings(R"({"email": "ann@example.org", "enabled": true})");
    Answer(c.status, "");
    const size_t before = Sent("DELETE").size();
    std::vector<CommunityData> updates;
    Panel p([&](const CommunityData& d) { updates.push_back(d); });
    p.token()->setText(QString::fromStdString(c.token));
    p.action()->click();
    auto* confirm = testsupport::ShownOne<QMessageBox>("confirmDialog");
    ASSERT_EQ(confirm != nullptr, c.confirm.has_value());
    if (confirm != nullptr) {
      EXPECT_EQ(confirm->windowTitle(), "Remove Machine");
      EXPECT_EQ(confirm->text(),
                "Are you sure you want to disconnect and remove this machine from your workshop in the Community?");
      // Typed after the press: the request keeps what was there at the press.
      p.token()->setText(QStringLiteral("typed later"));
      ASSERT_TRUE(testsupport::AnswerConfirm(*c.confirm));
      if (*c.confirm) {
        EXPECT_EQ(p.status(), "Removing from server...");
        EXPECT_FALSE(p.action()->isEnabled());
      }
      ASSERT_TRUE(WaitUntil([&] { return p.action()->isEnabled(); }));
    }
    auto deletes = Sent("DELETE");
    // Exactly one DELETE, and only in the cases that passed the token check and the confirmation.
    ASSERT_EQ(deletes.size(), before + (c.status != 0 ? 1 : 0));
    if (c.status != 0) {
      EXPECT_EQ(deletes.back().path, "/api/community/" + kAuthorID);
      // The removal body has enabled false and no "email" key, and the header carries the token
      // from the press, trimmed, not "typed later".
      EXPECT_EQ(deletes.back().body, Body(false, kEmail));
      EXPECT_EQ(deletes.back().Header("X-Dizezud-Artisan-Token"), "narvel_pat_mine");
    }
    EXPECT_EQ(p.status(), c.connected ? kConnected : kNotConnected);
    EXPECT_EQ(p.importance(), c.connected ? "danger" : "high");
    EXPECT_EQ(p.email()->isEnabled(), !c.connected);
    EXPECT_EQ(p.feedback(), c.feedback);
    EXPECT_EQ(MessageTexts("errorDialog"), c.errors);
    EXPECT_EQ(MessageTexts("infoDialog"), c.infos);
    if (!c.infos.isEmpty()) {
      EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Community"});
    }
    // Only a successful removal rewrites the file with enabled false; every other case leaves the
    // loaded true in place.
    EXPECT_THAT(testsupport::ReadFile(SettingsPath()),
                testing::HasSubstr(c.connected ? "\"enabled\": true" : "\"enabled\": false"));
    EXPECT_EQ(updates.size(), c.connected ? 0u : 1u);
    if (!c.connected) {
      EXPECT_EQ(p.token()->text(), "typed later");  // the token field keeps its text
      EXPECT_FALSE(updates[0].Enabled);
      EXPECT_EQ(updates[0].ArtisanToken, "narvel_pat_mine");
    }
    testsupport::CloseMessageBoxes();
  }
}

// The stored record has an ID but no address, so the panel loads as connected with an empty e-mail
// field.
TEST_F(CommunityTest, RemovingWithoutAnAddressReportsTheMissingAddress) {
  Settings(R"({"author_id": "cafe0123", "enabled": true})");
  Panel p;
  p.token()->setText(QStringLiteral("narvel_pat_mine"));
  p.action()->click();
  ASSERT_TRUE(testsupport::AnswerConfirm(true));
  ASSERT_TRUE(WaitUntil([&] { return p.action()->isEnabled(); }));
  EXPECT_EQ(p.feedback(), "\u26A0\uFE0F Removal error: please enter a valid email address");
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"please enter a valid email address"});
  EXPECT_EQ(p.status(), kConnected);
  // The missing address is reported from the removal path without a single request reaching the
  // server.
  EXPECT_EQ(server.Count(), 0u);
}

TEST_F(CommunityTest, GetterReadsThePanelAsItIsNow) {
  Settings(R"({"author_id": "cafe0123", "enabled": false})");
  Panel p;
  p.token()->setText(QStringLiteral("  narvel_pat_mine\t"));
  // Never sent to the server, still the getter's.
  p.email()->setText(QStringLiteral("  Bob@Example.ORG "));
  CommunityData got = p.get();
  // The getter trims and lower-cases the field and derives the ID from it, just as a connect
  // would.
  EXPECT_EQ(got.Email, "bob@example.org");
  EXPECT_EQ(got.AuthorID, community::ComputeAuthorID("bob@example.org"));
  EXPECT_FALSE(got.Enabled);
  // Surrounding spaces and the tab are trimmed from the token.
  EXPECT_EQ(got.ArtisanToken, "narvel_pat_mine");
  // Emptied: the loaded author ID again.
  p.email()->setText(QStringLiteral(" "));
  got = p.get();
  EXPECT_EQ(got.Email, "");
  EXPECT_EQ(got.AuthorID, "cafe0123");
  // After a connect the flag follows; the e-mail field is read as it stands.
  p.email()->setText(QString::fromStdString(kEmail));
  // The default handler answers 200, so this connect succeeds and the Enabled flag follows.
  p.pressAndWait();
  EXPECT_TRUE(p.get().Enabled);
  EXPECT_EQ(p.get().Email, kEmail);
}

TEST_F(CommunityTest, CopyPutsTheTrimmedTokenOnTheClipboard) {
  Panel p;
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  // An empty field and one of only spaces both count as having no token, and the clipboard keeps
  // its earlier text.
  for (const char* blank : {"", "  "}) {
    p.token()->setText(QString::fromLatin1(blank));
    p.copy()->click();
    EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Token"});
    EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"No token available to copy."});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    testsupport::CloseMessageBoxes();
  }
  p.token()->setText(QStringLiteral("  narvel_pat_mine  "));
  p.copy()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "narvel_pat_mine");
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Copy"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"Token copied to clipboard!"});
}

TEST_F(CommunityTest, WindowClosedWhileARequestRuns) {
  // The answer comes only once the server stops, after the window is gone.
  Answer(200, "{}", std::chrono::minutes(10));
  {
    Panel p;
    p.email()->setText(QString::fromStdString(kEmail));
    p.action()->click();
    // Waiting until the PUT reaches the server ensures the request is in flight when the scope
    // below destroys the panel and its window.
    ASSERT_TRUE(WaitUntil([&] { return !Sent("PUT").empty(); }));
  }
  // The request outlives the window, so the task is still running here.
  EXPECT_TRUE(backgroundTasksRunning());
  server.ReleaseHeld();
  // The answer's completion is dropped: nothing of the panel is left to touch.
  ASSERT_TRUE(WaitUntil([] { return !backgroundTasksRunning(); }));
  // Runs any completion queued after the task ended; the test passes if nothing touches the
  // destroyed panel.
  QCoreApplication::processEvents();
}

TEST(GeneratedTokenDialogTest, CopiesAndCannotBeChanged) {
  const QString token = QStringLiteral("narvel_pat_0123456789");
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  // Without a parent nothing is shown and the clipboard is not touched.
  showGeneratedTokenDialog(nullptr, token);
  EXPECT_TRUE(testsupport::Shown<QDialog>("generatedTokenDialog").empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  QWidget window;
  window.show();
  showGeneratedTokenDialog(&window, token);
  auto* d = testsupport::ShownOne<QDialog>("generatedTokenDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Generated Token (narvel-pat)");
  // The dialog opens at a fixed 620×300 size.
  EXPECT_EQ(d->size(), QSize(620, 300));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), token);
  auto* status = d->findChild<QLabel*>(QStringLiteral("copyStatusLabel"));
  EXPECT_EQ(status->text(), "\u2705 Token automatically copied to clipboard.");

  // Typing, pasting and deleting all leave the token.
  auto* entry = d->findChild<QLineEdit*>(QStringLiteral("generatedTokenEntry"));
  EXPECT_TRUE(entry->isEnabled());
  EXPECT_EQ(entry->text(), token);
  entry->setFocus();
  QTest::keyClicks(entry, QStringLiteral("xyz"));
  EXPECT_EQ(entry->text(), token);
  QTest::keyClick(entry, Qt::Key_Backspace);
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_Delete);
  EXPECT_EQ(entry->text(), token);
  QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
  entry->paste();
  EXPECT_EQ(entry->text(), token);

  // The full message puts a title line before the token and the warning paragraph after it, each
  // separated by blank lines.
  d->findChild<QPushButton*>(QStringLiteral("copyAllButton"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(),
            "Velmoras Dizezud Community Token (narvel-pat):\nnarvel_pat_0123456789\n\n"
            "\u26A0\uFE0F IMPORTANT: This token is held in memory only and never saved to disk.\n"
            "Keep it safe: you will need it to connect other machines or deactivate the profile.");
  EXPECT_EQ(status->text(), "\u2705 Full message copied to clipboard!");
  QGuiApplication::clipboard()->setText(QStringLiteral("other"));
  d->findChild<QPushButton*>(QStringLiteral("copyTokenButton"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), token);
  EXPECT_EQ(status->text(), "\u2705 Token copied to clipboard!");

  // The one dismiss button closes it.
  auto* dismiss = testsupport::DialogButton(d, QDialogButtonBox::AcceptRole);
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->text(), "I saved the token");
  dismiss->click();
  EXPECT_FALSE(d->isVisible());
  // Runs deferred deletions while `window` still exists on the stack.
  testsupport::FlushDeletes();
}

}  // namespace
}  // namespace velmoras::ui

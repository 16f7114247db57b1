/*
 * Drives the dialogs and helpers declared in dialogs.hpp through a real QApplication, with a fresh
 * main window for each case. The form tests type into line edits found by object name and click
 * the accept or reject button. They then check what the callback received, which error boxes
 * appeared, and that the dialog ended hidden and was later deleted. The sudo and opener tests put
 * shell scripts on PATH in place of sudo, pkexec and xdg-open. Those scripts write their arguments
 * and standard-stream targets to files, which the tests compare.
 */
#include "internal/ui/dialogs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTextBlock>
#include <QTextBrowser>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/process.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

using testsupport::DialogButton;
using testsupport::Exists;
using testsupport::FlushDeletes;
using testsupport::FormRowLabels;
using testsupport::PathWith;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::Shown;
using testsupport::ShownOne;
using testsupport::TempDir;
using testsupport::TypeInto;
using testsupport::WaitUntil;
using testsupport::WriteScript;

// Registered as a global environment, so QSettings() in these tests is meant to write under
// PrivateSettings::Dir() rather than the user's own store; the default-passphrase test asserts
// this before it touches the key. The pointer is kept only so the registration runs during static
// initialisation.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("dialogs-test"));

// A main window to open dialogs over; everything opened over it goes with it.
struct Screen {
  // The window is shown at 900 by 700 so that each dialog has an on-screen parent; the modality
  // and parent checks below compare against this widget.
  Screen() : window(std::make_unique<QWidget>()) {
    window->resize(900, 700);
    window->show();
  }
  ~Screen() {
    // Resetting destroys the window and, through Qt parent ownership, any dialogs and boxes still
    // open over it. FlushDeletes then lets queued deletions finish, so nothing carries over into
    // the next case.
    window.reset();
    FlushDeletes();
  }
  std::unique_ptr<QWidget> window;
};

// Sorted so that the comparison ignores the order in which a button box lays out its buttons,
// which depends on the platform style. Assumes exactly one QDialogButtonBox in the dialog.
QStringList buttonTexts(QDialog* d) {
  QStringList texts;
  for (auto* b : d->findChild<QDialogButtonBox*>()->buttons()) texts << b->text();
  texts.sort();
  return texts;
}

// The texts of the error boxes shown now.
QStringList errorTexts() { return testsupport::MessageTexts("errorDialog"); }

// A form dialog closes on either button and is deleted afterwards.
void expectGone(QPointer<QDialog> d) {
  // The QPointer must still hold the dialog right after the click, because deletion is deferred. A
  // null here would mean the dialog was destroyed at once rather than hidden. After FlushDeletes
  // the pointer must be null, which proves the dialog was deleted and not merely hidden.
  ASSERT_FALSE(d.isNull());
  EXPECT_FALSE(d->isVisible());
  FlushDeletes();
  EXPECT_TRUE(d.isNull());
}

// The first form row has an empty label, so FormRowLabels starts with an empty entry.
TEST(CloneAuthDialogTest, ShowsTheForm) {
  Screen s;
  showCloneAuthDialog(s.window.get(), [](const std::string&) {});
  auto* d = ShownOne("cloneAuthDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->parentWidget(), s.window.get());
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  EXPECT_EQ(d->windowTitle(), "Authentication Required");
  EXPECT_EQ(d->size(), QSize(380, 160));
  EXPECT_EQ(FormRowLabels(d), QStringList({"", "Password"}));
  EXPECT_EQ(buttonTexts(d), QStringList({"Authenticate", "Cancel"}));
  auto* pw = d->findChild<QLineEdit*>("passwordEntry");
  EXPECT_EQ(pw->placeholderText(), "Administrator password");
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
}

// Blanks around the password are handed on exactly as typed. A password that is empty or all
// blanks is refused with one error box and no callback. Cancelling hands on nothing and shows no
// error. Every path ends with the dialog hidden and deleted, including a failed check.
TEST(CloneAuthDialogTest, ChecksAndHandsOnThePassword) {
  struct Case {
    QString typed;
    bool confirm;
    std::optional<std::string> handed;
    QStringList errors;
  } cases[] = {
      {" s3cret\t", true, " s3cret\t", {}},
      {"  \t ", true, std::nullopt, {"password cannot be empty"}},
      {"", true, std::nullopt, {"password cannot be empty"}},
      {"s3cret", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString() + (c.confirm ? " confirmed" : " cancelled"));
    Screen s;
    std::vector<std::string> got;
    showCloneAuthDialog(s.window.get(), [&](const std::string& pw) { got.push_back(pw); });
    QPointer<QDialog> d = ShownOne("cloneAuthDialog");
    ASSERT_NE(d, nullptr);
    TypeInto(d, "passwordEntry", c.typed);
    DialogButton(d, c.confirm ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole)->click();
    // got records every call, so a callback fired twice would show up as two entries.
    EXPECT_EQ(got, c.handed ? std::vector{*c.handed} : std::vector<std::string>{});
    EXPECT_EQ(errorTexts(), c.errors);
    expectGone(d);
  }
}

// Both variants share the title, size and buttons. The admin row is appended last, and only when
// requested. Every line edit, including the admin one, masks its input.
TEST(EncryptedCloneDialogTest, ShowsTheForm) {
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin ? "with admin row" : "without admin row");
    Screen s;
    showEncryptedCloneDialog(s.window.get(), admin, [](const std::string&, const std::string&) {});
    auto* d = ShownOne("encryptedCloneDialog");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Encrypted Clone Configuration");
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    EXPECT_EQ(d->size(), QSize(420, 220));
    EXPECT_EQ(buttonTexts(d), QStringList({"Cancel", "Create ISO"}));
    QStringList labels{"", "LUKS Passphrase", "Confirm Passphrase"};
    if (admin) labels << "Admin Password";
    EXPECT_EQ(FormRowLabels(d), labels);
    EXPECT_EQ(d->findChild<QLineEdit*>("luksEntry")->placeholderText(), "Leave empty for default ('marigolds')");
    EXPECT_EQ(d->findChild<QLineEdit*>("luksConfirmEntry")->placeholderText(), "Confirm LUKS passphrase");
    auto* adminEntry = d->findChild<QLineEdit*>("adminEntry");
    EXPECT_EQ(adminEntry != nullptr, admin);
    if (adminEntry != nullptr) {
      EXPECT_EQ(adminEntry->placeholderText(), "Administrator password");
    }
    for (auto* e : d->findChildren<QLineEdit*>()) EXPECT_EQ(e->echoMode(), QLineEdit::Password);
  }
}

// The passphrase pair is compared first, exactly as typed, before the default fills in an empty
// entry. That is why "" against "marigolds" fails. The admin password is checked only after the
// passphrases match, so "a"/"b" with a blank admin reports only the mismatch. Nothing handed on is
// trimmed, but an all-blank admin password counts as empty.
TEST(EncryptedCloneDialogTest, ChecksInOrderAndHandsOn) {
  using Handed = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    QString luks, confirm;
    std::optional<QString> admin;  // none: no admin row
    std::optional<Handed> handed;
    QStringList errors;
  } cases[] = {
      {"as typed", " pass ", " pass ", " adm ", Handed{" adm ", " pass "}, {}},
      {"surrounding blanks differ", "pass", "pass ", "adm", std::nullopt, {"LUKS passphrases do not match"}},
      {"default applied after the comparison", "", "marigolds", "adm", std::nullopt, {"LUKS passphrases do not match"}},
      {"both empty", "", "", "adm", Handed{"adm", "marigolds"}, {}},
      {"blank passphrase kept", "  ", "  ", "adm", Handed{"adm", "  "}, {}},
      {"blank admin", "p", "p", " \t", std::nullopt, {"administrator password cannot be empty"}},
      {"empty admin", "p", "p", "", std::nullopt, {"administrator password cannot be empty"}},
      {"mismatch reported alone", "a", "b", " ", std::nullopt, {"LUKS passphrases do not match"}},
      {"no admin row", "p", "p", std::nullopt, Handed{"", "p"}, {}},
      {"no admin row, default", "", "", std::nullopt, Handed{"", "marigolds"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    std::vector<Handed> got;
    // has_value() decides whether the admin row exists at all; without the row, the callback
    // receives "" as the password.
    showEncryptedCloneDialog(s.window.get(), c.admin.has_value(), [&](const std::string& adminPw, const std::string& pass) {
      got.emplace_back(adminPw, pass);
    });
    QPointer<QDialog> d = ShownOne("encryptedCloneDialog");
    ASSERT_NE(d, nullptr);
    TypeInto(d, "luksEntry", c.luks);
    TypeInto(d, "luksConfirmEntry", c.confirm);
    if (c.admin) TypeInto(d, "adminEntry", *c.admin);
    DialogButton(d, QDialogButtonBox::AcceptRole)->click();
    EXPECT_EQ(got, c.handed ? std::vector{*c.handed} : std::vector<Handed>{});
    EXPECT_EQ(errorTexts(), c.errors);
    expectGone(d);
  }
}

// Cancelling with an admin password typed and empty passphrases gives no callback, no error box,
// and the dialog is still deleted.
TEST(EncryptedCloneDialogTest, CancelHandsOnNothing) {
  Screen s;
  bool called = false;
  showEncryptedCloneDialog(s.window.get(), true, [&](const std::string&, const std::string&) { called = true; });
  QPointer<QDialog> d = ShownOne("encryptedCloneDialog");
  ASSERT_NE(d, nullptr);
  TypeInto(d, "adminEntry", "adm");
  DialogButton(d, QDialogButtonBox::RejectRole)->click();
  EXPECT_FALSE(called);
  EXPECT_TRUE(errorTexts().isEmpty());
  expectGone(d);
}

TEST(EncryptedCloneDialogTest, DefaultPassphraseComesFromTheSettings) {
  // Guards that QSettings() resolves inside the private settings directory before the test writes
  // and removes the key; on failure the message prints the file that was actually used.
  ASSERT_TRUE(QSettings().fileName().startsWith(QString::fromStdString(testsupport::PrivateSettings::Dir())))
      << QSettings().fileName().toStdString();
  struct Case {
    std::optional<QString> stored;
    std::string want;
  } cases[] = {{"tulips", "tulips"}, {"", "marigolds"}, {std::nullopt, "marigolds"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.stored) {
      QSettings().setValue(kDefaultLUKSPassphraseKey, *c.stored);
    } else {
      QSettings().remove(kDefaultLUKSPassphraseKey);
    }
    Screen s;
    std::string pass;
    showEncryptedCloneDialog(s.window.get(), false, [&](const std::string&, const std::string& p) { pass = p; });
    auto* d = ShownOne("encryptedCloneDialog");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->findChild<QLineEdit*>("luksEntry")->placeholderText(),
              QString::fromStdString("Leave empty for default ('" + c.want + "')"));
    // The value read when the dialog opened is the one handed on.
    QSettings().setValue(kDefaultLUKSPassphraseKey, "changed meanwhile");
    // Both passphrase entries are left empty, so the default applies. What arrives must be the
    // value read when the dialog opened, not "changed meanwhile".
    DialogButton(d, QDialogButtonBox::AcceptRole)->click();
    EXPECT_EQ(pass, c.want);
  }
  // Removes the key so that later tests start without it.
  QSettings().remove(kDefaultLUKSPassphraseKey);
}

// Names keep the order they were given, not sorted order: "b.iso" stays first and is preselected.
// The title embeds the nest path.
TEST(ISOPickerDialogTest, ShowsTheNamesFirstOneChosen) {
  Screen s;
  showGRUBISOPickerDialog(s.window.get(), "/home/dizezud", {"b.iso", "a.iso"}, [](const std::string&) {});
  auto* d = ShownOne("isoPickerDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Select ISO from /home/dizezud");
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  EXPECT_EQ(d->size(), QSize(720, 180));
  EXPECT_EQ(FormRowLabels(d), QStringList({"ISO"}));
  EXPECT_EQ(buttonTexts(d), QStringList({"Cancel", "Continue"}));
  auto* select = d->findChild<QComboBox*>("isoSelect");
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->placeholderText(), "(Select one)");
  ASSERT_EQ(select->count(), 2);
  EXPECT_EQ(select->itemText(0), "b.iso");
  EXPECT_EQ(select->itemText(1), "a.iso");
  EXPECT_EQ(select->currentText(), "b.iso");
}

// A choice of -2 maps to index -1, which clears the selection; confirming then hands on nothing.
// The name containing a byte that is not valid UTF-8 must come back unchanged, byte for byte.
TEST(ISOPickerDialogTest, HandsOnTheChosenName) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    int choose;  // -1: leave as preselected; -2: clear the choice
    bool confirm;
    std::vector<std::string> handed;
  } cases[] = {
      {"single name", {"only.iso"}, -1, true, {"only.iso"}},
      {"single name, cancel", {"only.iso"}, -1, false, {}},
      {"another name", {"a.iso", "b c.iso"}, 1, true, {"b c.iso"}},
      {"nothing chosen", {"a.iso"}, -2, true, {}},
      {"not UTF-8", {"caf\xe9.iso"}, -1, true, {"caf\xe9.iso"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    std::vector<std::string> got;
    showGRUBISOPickerDialog(s.window.get(), "/home/dizezud", c.names, [&](const std::string& n) { got.push_back(n); });
    QPointer<QDialog> d = ShownOne("isoPickerDialog");
    ASSERT_NE(d, nullptr);
    auto* select = d->findChild<QComboBox*>("isoSelect");
    if (c.choose != -1) select->setCurrentIndex(c.choose == -2 ? -1 : c.choose);
    DialogButton(d, c.confirm ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole)->click();
    EXPECT_EQ(got, c.handed);
    expectGone(d);
  }
}

// The guide view must be at least 580 by 420 and must open its links outside the dialog.
TEST(BootGuideDialogTest, ShowsTheGuide) {
  Screen s;
  showBootGuideDialog(s.window.get());
  QPointer<QDialog> d = ShownOne("bootGuideDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Testing & Booting the ISO");
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  EXPECT_EQ(d->size(), QSize(620, 480));
  EXPECT_EQ(buttonTexts(d), QStringList({"Close"}));
  auto* guide = d->findChild<QTextBrowser*>("bootGuide");
  ASSERT_NE(guide, nullptr);
  EXPECT_GE(guide->minimumWidth(), 580);
  EXPECT_GE(guide->minimumHeight(), 420);
  EXPECT_TRUE(guide->openExternalLinks());

  // Rendered from Markdown: headings, list items, code and the Ventoy link.
  std::vector<std::pair<QString, int>> headings;
  QStringList hrefs;
  // Walks every text block of the rendered document, collecting heading texts with their levels
  // and any anchor targets in character fragments. It expects one level-3 heading, three level-4
  // headings and exactly one link.
  for (auto b = guide->document()->begin(); b != guide->document()->end(); b = b.next()) {
    if (b.blockFormat().headingLevel() > 0) headings.emplace_back(b.text(), b.blockFormat().headingLevel());
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      QString href = it.fragment().charFormat().anchorHref();
      if (!href.isEmpty()) hrefs << href;
    }
  }
  EXPECT_EQ(headings, (std::vector<std::pair<QString, int>>{
                          {"How to Boot and Test Your ISO", 3},
                          {"1. Virtual Machines (Quickest & Safest)", 4},
                          {"2. Ventoy USB (Recommended for Hardware)", 4},
                          {"3. Direct USB Flashing (Dedicated Live USB)", 4},
                      }));
  EXPECT_EQ(hrefs, QStringList({"https://www.ventoy.net"}));
  // Command lines are checked as substrings of the plain text, so their formatting may change but
  // not their wording.
  QString plain = guide->toPlainText();
  for (const char* line : {"GNOME Boxes or virt-manager: create a new virtual machine and select the ISO file.",
                           "qemu-system-x86_64 -enable-kvm -m 4G -cdrom /path/to/narvel.iso",
                           "Simply copy and paste the .iso file onto the Ventoy USB partition.",
                           "sudo dd if=/path/to/narvel.iso of=/dev/sdX bs=4M status=progress oflag=sync",
                           "(Replace /dev/sdX with your actual USB drive; take extra care not to overwrite system "
                           "drives!)"}) {
    EXPECT_TRUE(plain.contains(QLatin1String(line))) << line;
  }

  // Close carries the reject role, so the guide closes the same way a cancelled form does.
  DialogButton(d, QDialogButtonBox::RejectRole)->click();
  expectGone(d);
}

// Both boxes are opened before either is inspected, so they are on screen together. The error text
// containing tags must stay literal, because the box uses the plain text format.
TEST(MessageBoxTest, ErrorAndInfoShowTheirTextOverTheParent) {
  Screen s;
  showError(s.window.get(), "boom <b>not markup</b>");
  showInfo(s.window.get(), "Community", "saved");
  struct Case {
    const char* name;
    QString title, text;
    QMessageBox::Icon icon;
  } cases[] = {
      {"errorDialog", "Error", "boom <b>not markup</b>", QMessageBox::Critical},
      {"infoDialog", "Community", "saved", QMessageBox::Information},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QPointer<QMessageBox> box = ShownOne<QMessageBox>(c.name);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), s.window.get());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->windowTitle(), c.title);
    EXPECT_EQ(box->text(), c.text);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->icon(), c.icon);
    // Clicking OK closes the box; once queued deletions run the QPointer is null, showing that the
    // box deletes itself after closing.
    box->button(QMessageBox::Ok)->click();
    FlushDeletes();
    EXPECT_TRUE(box.isNull());
  }
}

// Runs once per answer, each with a fresh window. The counter must be 1 for Yes and 0 for No, and
// the box is deleted either way.
TEST(MessageBoxTest, ConfirmCallsBackOnlyOnYes) {
  for (auto answer : {QMessageBox::Yes, QMessageBox::No}) {
    Screen s;
    int calls = 0;
    showConfirm(s.window.get(), "Clean", "Really?", [&] { ++calls; });
    QPointer<QMessageBox> box = ShownOne<QMessageBox>("confirmDialog");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Clean");
    EXPECT_EQ(box->text(), "Really?");
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    box->button(answer)->click();
    EXPECT_EQ(calls, answer == QMessageBox::Yes ? 1 : 0);
    FlushDeletes();
    EXPECT_TRUE(box.isNull());
  }
}

// Stand-in lines that write the arguments, then where standard input, output
// and error lead, to `file` (complete once it exists).
std::string recordArgsAndStdio(const std::string& file) {
  // readlink on the shell's descriptors 0, 1 and 2 reports where each stream leads. Each argument
  // and then each stream target goes on its own line. Writing to file.tmp and then moving it into
  // place makes the record appear whole, so a test waiting for the file never reads it
  // half-written.
  return "stdio=\"$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\"\n"
         "printf '%s\\n' \"$@\" \"$stdio\" > '" + file + ".tmp'\n"
         "/bin/mv '" + file + ".tmp' '" + file + "'\n";
}
// The record's tail when standard input, output and error all lead to /dev/null.
const std::string kNoStdio = "/dev/null\n/dev/null\n/dev/null\n";

// Pretends to be another user for the scope.
struct ScopedUID {
  // The destructor passes nullopt so that the UID override ends with the scope and does not leak
  // into the next case.
  explicit ScopedUID(uid_t uid) { platform::SetEffectiveUIDForTesting(uid); }
  ~ScopedUID() { platform::SetEffectiveUIDForTesting(std::nullopt); }
};

// Root never probes, whatever sudo would answer. Otherwise sudo is run with the arguments "-n" and
// "true" and all streams on /dev/null, and only a failing probe means a password is needed.
// onlySudoWithPassword is true only when the probe fails and no pkexec is present.
TEST(NeedsSudoPasswordTest, ProbesSudoUnlessRoot) {
  struct Case {
    const char* name;
    uid_t uid;
    std::optional<int> sudoExit;  // none: no sudo on PATH
    bool pkexec;
    bool needs, only;  // needsSudoPassword, onlySudoWithPassword
  } cases[] = {
      {"root: no probe", 0, 0, true, false, false},
      {"root: no probe even where it would fail", 0, 1, false, false, false},
      {"probe passes", 1000, 0, true, false, false},
      {"probe passes, no pkexec", 1000, 0, false, false, false},
      {"probe fails", 1000, 1, true, true, false},
      {"probe fails, no pkexec", 1000, 1, false, true, true},
      // A password would have no taker: pkexec elevates, or nothing does.
      {"no sudo", 1000, std::nullopt, true, false, false},
      {"neither", 1000, std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    if (c.sudoExit) {
      WriteScript(bin / "sudo", recordArgsAndStdio(bin / "args") + "exit " + std::to_string(*c.sudoExit) + "\n");
    }
    if (c.pkexec) WriteScript(bin / "pkexec", "exit 1\n");
    ScopedEnv path("PATH", bin.Path());
    ScopedUID uid(c.uid);
    EXPECT_EQ(needsSudoPassword(), c.needs);
    // The absence of a record file proves that the probe was never started.
    if (c.uid == 0 || !c.sudoExit) {
      EXPECT_FALSE(Exists(bin / "args"));
    } else {
      // Expected record: "-n" and "true" on separate lines, followed by three /dev/null lines.
      EXPECT_EQ(ReadFile(bin / "args"), "-n\ntrue\n" + kNoStdio);
    }
    EXPECT_EQ(onlySudoWithPassword(), c.only);
  }
}

TEST(OpenDirectoryTest, StartsTheOpenerAsTheUserWithoutWaitingAndReapsIt) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // As root for alice, the opener (and so the handler it picks from alice's
  // settings) runs as alice.
  TempDir home, bin;
  testsupport::AddTestUser({"alice", 4321, home.Path(), {}});
  ScopedEnv sudoUser("SUDO_USER", "alice");
  // The directory and the fifo are opened up to other users because the opener runs as uid 4321
  // and must write its records here and open the fifo.
  ASSERT_EQ(::chmod(bin.Path().c_str(), 0777), 0);
  const std::string fifo = bin / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  // Records what it got and who it is, then stays until released and fails:
  // neither may hold up or reach the caller.
  WriteScript(bin / "xdg-open", "echo $$ > '" + (bin / "pid") + "'\nid -u >'" + (bin / "uid") + "'\n" +
                                    recordArgsAndStdio(bin / "args") + "read x < '" + fifo + "'\nexit 3\n");
  ScopedEnv path("PATH", PathWith(bin.Path()));

  // openDirectory returns no error immediately, even though the opener is still blocked and will
  // later exit with 3. The path containing a space arrives as a single argument.
  EXPECT_EQ(openDirectory("/no/such dir/ISO"), std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return Exists(bin / "args"); }));
  EXPECT_EQ(ReadFile(bin / "args"), "/no/such dir/ISO\n" + kNoStdio);
  // The opener ran as the SUDO_USER's uid, 4321, not as the test's own user.
  EXPECT_EQ(ReadFile(bin / "uid"), "4321\n");

  const std::string proc = "/proc/" + std::to_string(std::stoi(ReadFile(bin / "pid")));
  EXPECT_TRUE(Exists(proc));
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
  // Once it has exited it is reaped: no zombie stays behind.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(proc); }));
}

// With PATH holding only an empty directory, the opener is reported missing with a fixed message.
// A file that exists but whose interpreter is absent gives a different error, one that names the
// file's path.
TEST(OpenDirectoryTest, ReportsAnOpenerThatCannotStart) {
  TempDir bin;
  ScopedEnv path("PATH", bin.Path());
  auto missing = openDirectory("/tmp");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Message(), "xdg-open not found");

  // Found, but its interpreter is missing: the start's own error.
  testsupport::WriteFile(bin / "xdg-open", "#!/no/such/interpreter\n", 0755);
  auto broken = openDirectory("/tmp");
  ASSERT_TRUE(broken.has_value());
  EXPECT_NE(broken->Message(), "xdg-open not found");
  EXPECT_NE(broken->Message().find(bin / "xdg-open"), std::string::npos) << broken->Message();
}

}  // namespace
}  // namespace velmoras::ui

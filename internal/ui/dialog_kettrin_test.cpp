/*
 * Tests showCookDialog, the recipe browser, against a recipe root built in a temporary home and
 * the scripted kettrin under standins/. Each fixture test makes a Collection, a Parent window and
 * a Recorder, in that order, and they are destroyed in reverse. Parent's destructor therefore
 * closes every browser and message box while the recipe root and the environment variables still
 * exist. Tests find widgets by object name through Browser, then drive them by selecting tree
 * nodes, typing a filter or clicking buttons. They check the labels, the preview and what reached
 * the RunCommandFn and AppendLogFn callbacks. The last test routes the callbacks into a real
 * application through AppHarness.
 */
#include "internal/ui/dialog_kettrin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/kettrin/download.hpp"
#include "internal/platform/process.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/support.hpp"
#include "tests/support/widgets.hpp"

namespace velmoras::ui {
namespace {

namespace fs = std::filesystem;
using testsupport::MessageTexts;
using testsupport::MessageTitles;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WaitUntil;

// Registering at namespace scope runs before main, so gtest sets this environment up ahead of
// every test in the program; the variable exists only to hold the call's result.
[[maybe_unused]] auto* const privateSettings =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateSettings("dialog-kettrin-test"));

// The stand-in collection in the recipe root of a home of our own, with
// categories whose letter case or likeness to an excluded one must not matter.
// $HOME points at that home, so the stand-in's pull fills the same root.
struct Collection {
  // The home directory is a TempDir, so the whole recipe root is removed along with the
  // collection.
  TempDir home;
  std::string root = home / ".kettrin";
  // HOME points at the temporary home for the collection's lifetime, so any process the browser
  // starts that resolves ~/.kettrin lands in this root.
  ScopedEnv homeEnv{"HOME", home.Path()};
  // Both elevation variables are left unset unless a test sets them itself, as the dry-run test
  // does with SUDO_USER.
  ScopedEnv sudoUser{"SUDO_USER", std::nullopt};
  ScopedEnv pkexecUID{"PKEXEC_UID", std::nullopt};

  // The root must exist before the recursive copy puts the base recipe tree under root/recipes.
  Collection() {
    fs::create_directories(root);
    fs::copy(testsupport::SourceDir() + "/standins/recipes", root + "/recipes", fs::copy_options::recursive);
    // Base, DE and COSTUMES differ from the excluded base, de and costumes only in case, so they
    // must still be hidden. The debian and dms categories share a prefix with de and dm, so they
    // must stay visible. Each file holds just a name line.
    for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
             {"Base/kernel.yaml", "Kernel"},
             {"DE/plasma.yaml", "Plasma"},
             {"COSTUMES/gruvbox.yaml", "Gruvbox"},
             {"debian/apt.yaml", "Apt sources"},
             {"dms/sddm.yaml", "SDDM"}}) {
      Add(file, "name: " + name + "\n");
    }
  }
  // Creating the parent directories first lets a call like Add("apps/quoted.yaml", …) or a new
  // category path work without any setup.
  void Add(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root + "/recipes/" + rel).parent_path());
    testsupport::WriteFile(root + "/recipes/" + rel, content);
  }
  // Gives the absolute path the browser reports, for example root + "/recipes/dev/toolchain.yaml".
  std::string Recipe(const std::string& rel) const { return root + "/recipes/" + rel; }
};

// A directory with a kettrin that runs the stand-in: the search path may then
// hold that directory alone (no git), while the stand-in finds its own tools.
struct KettrinBin {
  // The script lives alone in its own directory, so a test can set PATH to just that directory and
  // so hide git.
  TempDir dir;
  std::string path = dir / "kettrin";
  KettrinBin() {
    // The script resets PATH to /usr/bin:/bin before exec, so the scripted tool still finds its
    // helpers when the test has narrowed PATH.
    testsupport::WriteScript(path, "PATH=/usr/bin:/bin exec " + testsupport::SourceDir() + "/standins/kettrin \"$@\"\n");
  }
};

// What the browser hands to its two outside operations.
struct Recorder {
  // One recorded call, with its fields in the same order as the five RunCommandFn arguments.
  struct Run {
    std::string title, executable;
    std::vector<std::string> args;
    std::string prompt, success;
  };
  // Guards log, because AppendLogFn may be called from background tasks as well as the GUI thread.
  std::mutex mu;
  std::string log;
  std::vector<Run> runs;

  // The closure captures this, so the Recorder must outlive every browser that was handed this
  // callback.
  AppendLogFn Append() {
    return [this](std::string_view text) {
      std::lock_guard lock(mu);
      log += text;
    };
  }
  // Records each call instead of running anything, so tests can check the exact title, executable,
  // arguments and texts.
  RunCommandFn RunCommand() {
    return [this](const std::string& title, const std::string& executable, const std::vector<std::string>& args,
                  const std::string& prompt, const std::string& success) {
      runs.push_back({title, executable, args, prompt, success});
    };
  }
  // Copies the log under the lock, so a test can read it while a background task may still be
  // appending.
  std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // Empties the log between loop cases that reuse the same Recorder.
  void Clear() {
    std::lock_guard lock(mu);
    log.clear();
  }
};

// The shown browser and its parts.
struct Browser {
  // The dialog found by object name "recipeBrowser"; the other helpers search for children under
  // it.
  QDialog* d = nullptr;

  // Returns nullopt when ShownOne yields no dialog, which tests use to check that the browser has
  // closed.
  static std::optional<Browser> Find() {
    auto* d = testsupport::ShownOne("recipeBrowser");
    if (d == nullptr) return std::nullopt;
    return Browser{d};
  }
  // Looks a child up by object name, as a QLabel unless another type is given. A missing child
  // records a non-fatal failure naming it, and null is returned to the caller.
  template <class T = QLabel>
  T* Get(const char* name) const {
    auto* w = d->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  std::string Text(const char* label) const { return Get(label)->text().toStdString(); }
  // isVisibleTo(d) judges visibility relative to the dialog, so it reflects whether the browser
  // hid the label.
  bool Visible(const char* label) const { return Get(label)->isVisibleTo(d); }
  QPushButton* Button(const char* name) const { return Get<QPushButton>(name); }
  QTreeView* Tree() const { return Get<QTreeView>("recipeTree"); }
  QListView* List() const { return Get<QListView>("filteredList"); }
  std::string Preview() const { return Get<QPlainTextEdit>("previewGrid")->toPlainText().toStdString(); }
  // The leftContent stack holds the tree and the filtered list, and only one of them is current at
  // a time.
  bool TreeShown() const { return Get<QStackedWidget>("leftContent")->currentWidget() == Tree(); }

  // Every node below the root, depth first: "ID|text|expanded".
  std::vector<std::string> Nodes() const {
    std::vector<std::string> out;
    auto* m = Tree()->model();
    // Recursive, with parents emitted before their children, so the vector follows the order shown
    // in the tree.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
      for (int row = 0; row < m->rowCount(parent); ++row) {
        QModelIndex i = m->index(row, 0, parent);
        std::string node = m->data(i, Qt::UserRole).toString().toStdString() + "|" +
                           m->data(i, Qt::DisplayRole).toString().toStdString();
        if (m->hasChildren(i)) node += Tree()->isExpanded(i) ? "|open" : "|closed";
        out.push_back(node);
        walk(i);
      }
    };
    walk({});
    return out;
  }
  // Matches the UserRole ID recursively from the first top-level row. It requires exactly one hit,
  // then makes that hit current so the browser updates as it would for a click.
  void Select(const std::string& id) const {
    auto* m = Tree()->model();
    auto found = m->match(m->index(0, 0), Qt::UserRole, QString::fromStdString(id), 1,
                          Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_EQ(found.size(), 1) << id;
    Tree()->setCurrentIndex(found.front());
  }
  // Setting the text is enough for the browser to react, and the tests check the widgets straight
  // afterwards.
  void Filter(const QString& text) const { Get<QLineEdit>("searchEntry")->setText(text); }
  // Reads the display text of every row of the filtered list, for example "[apps] Firefox".
  QStringList ListRows() const {
    QStringList rows;
    auto* m = List()->model();
    for (int row = 0; row < m->rowCount(); ++row) rows << m->data(m->index(row, 0)).toString();
    return rows;
  }
};

// A main window of a given canvas size for the browser to open over.
struct Parent {
  // The browser sizes itself from this window, so the window is resized and shown before any
  // browser opens.
  explicit Parent(QSize canvas = {1000, 700}) {
    win.resize(canvas);
    win.show();
  }
  // Closes leftover message boxes and browsers, then runs the deferred deletes, so no dialog
  // outlives the window it was parented to.
  ~Parent() {
    testsupport::CloseMessageBoxes();
    for (auto* d : testsupport::Shown<QDialog>("recipeBrowser")) d->reject();
    testsupport::FlushDeletes();
  }
  QMainWindow win;
};

// The members are declared as collection, window and recorder; see the destruction order above.
class RecipeBrowserTest : public testing::Test {
 protected:
  // The browser over a 1000 x 700 window.
  std::optional<Browser> Open(const std::string& kettrin = "kettrin") {
    // showCookDialog returns at once, so the browser, if any, is looked up right afterwards. A
    // failed scan or an empty collection yields nullopt.
    showCookDialog(&p.win, kettrin, c.root, r.RunCommand(), r.Append());
    return Browser::Find();
  }
  Collection c;
  Parent p;
  Recorder r;
};

// Opening alone must show every kept category expanded, with a count. It must leave the recipe
// buttons disabled, the tree on the left and no run or log entry.
TEST_F(RecipeBrowserTest, OpensWithTheShownCategoriesExpanded) {
  auto b = Open("/usr/bin/kettrin");
  ASSERT_TRUE(b);
  // An empty window title, because the browser draws its own header, as headerTitle shows.
  EXPECT_EQ(b->d->windowTitle(), "");
  // Base, DE and COSTUMES go like base, de and costumes; debian and dms stay.
  // The broken recipe is passed over by the scan.
  EXPECT_EQ(b->Nodes(), (std::vector<std::string>{
                            "category:apps|apps/ (2)|open",
                            "recipe:apps/Firefox|Firefox",
                            "recipe:apps/Media players|Media players",
                            "category:debian|debian/ (1)|open",
                            "recipe:debian/Apt sources|Apt sources",
                            "category:dev|dev/ (1)|open",
                            "recipe:dev/Toolchain|Toolchain",
                            "category:dms|dms/ (1)|open",
                            "recipe:dms/SDDM|SDDM",
                            "category:tweaks|tweaks/ (1)|open",
                            "recipe:tweaks/Compressed swap|Compressed swap",
                        }));
  EXPECT_EQ(b->Text("titleLabel"), "Select a recipe to view details");
  EXPECT_EQ(b->Text("categoryBadge"), "");
  EXPECT_EQ(b->Text("statusLabel"), "Select a recipe to begin.");
  EXPECT_EQ(b->Text("headerTitle"), "Velmoras Kettrin — Recipe Picker");
  EXPECT_TRUE(b->Visible("descLabel"));
  EXPECT_FALSE(b->Visible("profilesLabel"));
  // With nothing selected, only Update Recipes can be clicked.
  EXPECT_FALSE(b->Button("cookRecipeButton")->isEnabled());
  EXPECT_FALSE(b->Button("dryRunButton")->isEnabled());
  EXPECT_TRUE(b->Button("updateRecipesButton")->isEnabled());
  EXPECT_EQ(b->Get<QLineEdit>("searchEntry")->placeholderText(), "Filter recipes…");
  EXPECT_TRUE(b->TreeShown());
  // Text from recipe files is never read as markup.
  for (const char* label : {"titleLabel", "categoryBadge", "descLabel", "profilesLabel", "pathLabel", "statusLabel"}) {
    EXPECT_EQ(b->Get(label)->textFormat(), Qt::PlainText) << label;
  }
  // The icon-only header buttons are named for screen readers and tool tips.
  for (const auto& [name, text] : std::vector<std::pair<const char*, QString>>{
           {"minimiseButton", "Minimise"}, {"maximiseButton", "Restore"}, {"closeHeaderButton", "Close"}}) {
    EXPECT_TRUE(b->Button(name)->text().isEmpty()) << name;
    EXPECT_EQ(b->Button(name)->accessibleName(), text) << name;
    EXPECT_EQ(b->Button(name)->toolTip(), text) << name;
  }
  EXPECT_TRUE(r.runs.empty());
  EXPECT_EQ(r.Log(), "");
}

// The maximised size is the parent canvas minus pickerWindowMargin (24) on each axis, and never
// less than compactPickerSize. For 1000x700 that gives 976x676. For 800x600 it gives 776x576,
// raised to 860x600. For 1200x500 it gives 1176x476, raised to 1176x600.
TEST_F(RecipeBrowserTest, MaximisedFromTheCanvasAndCompact) {
  struct Case {
    QSize canvas, maximised;
  } cases[] = {
      {{1000, 700}, {976, 676}},
      {{800, 600}, {860, 600}},  // never below the compact size
      {{1200, 500}, {1176, 600}},
  };
  // Each case opens a new browser over the same window and closes it at the end, so Find sees a
  // single dialog.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.canvas.width() << "x" << k.canvas.height());
    p.win.resize(k.canvas);
    auto b = Open();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->d->size(), k.maximised);
    // The left pane holds its share of the width at every size.
    auto leftShare = [&] {
      const QList<int> sizes = b->Get<QSplitter>("split")->sizes();
      return static_cast<double>(sizes.value(0)) / (sizes.value(0) + sizes.value(1));
    };
    // The splitter keeps the left pane at 35% of the width, within half a percent.
    EXPECT_NEAR(leftShare(), 0.35, 0.005);
    QPushButton* max = b->Button("maximiseButton");
    // The browser opens maximised, so the first click makes it compact and relabels the button
    // from "Restore" to "Maximise"; the second click undoes both.
    max->click();
    EXPECT_EQ(b->d->size(), QSize(860, 600));
    EXPECT_NEAR(leftShare(), 0.35, 0.005);
    EXPECT_EQ(max->accessibleName(), "Maximise");
    max->click();
    EXPECT_EQ(b->d->size(), k.maximised);
    EXPECT_EQ(max->accessibleName(), "Restore");
    // Minimise only makes it compact; it stays shown.
    b->Button("minimiseButton")->click();
    EXPECT_EQ(b->d->size(), QSize(860, 600));
    EXPECT_TRUE(b->d->isVisible());
    EXPECT_FALSE(b->d->isMinimized());
    // A larger window: the maximised size is computed afresh.
    p.win.resize(k.canvas + QSize(100, 100));
    max->click();
    EXPECT_EQ(b->d->size(), QSize(std::max(k.canvas.width() + 76, 860), std::max(k.canvas.height() + 76, 600)));
    // The header close button deletes the browser once deferred deletes run.
    b->Button("closeHeaderButton")->click();
    testsupport::FlushDeletes();
    EXPECT_FALSE(Browser::Find());
  }
}

// A category shows a summary and keeps the recipe buttons disabled. A recipe shows its details,
// its file relative to the recipes directory and its full text in the preview.
TEST_F(RecipeBrowserTest, CategorySummaryAndRecipeDetails) {
  auto b = Open();
  ASSERT_TRUE(b);

  b->Select("category:apps");
  EXPECT_EQ(b->Text("titleLabel"), "Category: apps/");
  // The badge uses "recipes" for every count, so a category of one reads "1 recipes …", as checked
  // further down.
  EXPECT_EQ(b->Text("categoryBadge"), "2 recipes available in this category");
  EXPECT_EQ(b->Text("descLabel"), "Select an individual recipe to view its definition and cook it.");
  EXPECT_TRUE(b->Visible("descLabel"));
  EXPECT_FALSE(b->Visible("profilesLabel"));
  EXPECT_EQ(b->Text("pathLabel"), "");
  // A recipe without a description has no description line.
  EXPECT_EQ(b->Preview(),
            "# Category: apps/\n"
            "# Recipes found: 2\n"
            "#\n"
            "#   ├── Firefox\n"
            "#       (The Firefox web browser with its language pack.)\n"
            "#   └── Media players\n"
            "#\n"
            "# Select a recipe from the tree on the left to preview and cook.\n");
  EXPECT_EQ(b->Text("statusLabel"), "Category selected: apps");
  EXPECT_FALSE(b->Button("cookRecipeButton")->isEnabled());

  b->Select("recipe:dev/Toolchain");
  EXPECT_EQ(b->Text("titleLabel"), "Toolchain");
  EXPECT_EQ(b->Text("categoryBadge"), "Category: dev");
  EXPECT_EQ(b->Text("descLabel"), "Compilers and build tools, one profile per language.");
  EXPECT_TRUE(b->Visible("descLabel"));
  EXPECT_EQ(b->Text("profilesLabel"), "Supported distributions: c, python, rust");
  EXPECT_TRUE(b->Visible("profilesLabel"));
  EXPECT_EQ(b->Text("pathLabel"), "File: dev/toolchain.yaml");
  // For a recipe, the preview is the file's text exactly as read, not a summary.
  EXPECT_EQ(b->Preview(), testsupport::ReadFile(c.Recipe("dev/toolchain.yaml")));
  EXPECT_EQ(b->Text("statusLabel"), "Ready: Toolchain");
  EXPECT_TRUE(b->Button("cookRecipeButton")->isEnabled());
  EXPECT_TRUE(b->Button("dryRunButton")->isEnabled());

  // A category of one recipe; selecting it disables the recipe buttons again.
  b->Select("category:dev");
  EXPECT_EQ(b->Text("categoryBadge"), "1 recipes available in this category");
  EXPECT_THAT(b->Preview(), testing::HasSubstr("# Recipes found: 1\n#\n#   └── Toolchain\n#       (Compilers"));
  EXPECT_FALSE(b->Button("cookRecipeButton")->isEnabled());
  EXPECT_FALSE(b->Button("dryRunButton")->isEnabled());

  // No description, no profiles: both lines hidden.
  b->Select("recipe:apps/Media players");
  EXPECT_FALSE(b->Visible("descLabel"));
  EXPECT_FALSE(b->Visible("profilesLabel"));

  // A file gone since the scan: its read error in the preview, the rest as usual.
  fs::remove(c.Recipe("tweaks/zram.yaml"));
  b->Select("recipe:tweaks/Compressed swap");
  EXPECT_THAT(b->Preview(), testing::StartsWith("# Error reading file: open " + c.Recipe("tweaks/zram.yaml") + ": "));
  EXPECT_EQ(b->Text("pathLabel"), "File: tweaks/zram.yaml");
  EXPECT_TRUE(b->Button("cookRecipeButton")->isEnabled());
}

// As root for a user, a recipe swapped after the scan for the user's link to
// a file of root's shows a read error, never that file's text.
TEST_F(RecipeBrowserTest, ALinkSwappedInToRootsFileIsNotShown) {
  // Changing ownership and reading a 0600 file as another user need root, so the test is skipped
  // otherwise. kUser is an arbitrary non-root uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 4321;
  TempDir secretDir;
  const std::string secret = secretDir / "secret";
  testsupport::WriteFile(secret, "SECRET\n", 0600);
  // The home, the root and everything under it belong to kUser, so the symlink placed later sits
  // in a tree owned by that user.
  ASSERT_EQ(::lchown(c.home.Path().c_str(), kUser, kUser), 0);
  for (const auto& e : fs::recursive_directory_iterator(c.root)) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::lchown(c.root.c_str(), kUser, kUser), 0);
  auto b = Open();
  ASSERT_TRUE(b);

  const std::string recipe = c.Recipe("dev/toolchain.yaml");
  fs::remove(recipe);
  // The scanned file is replaced by a link to root's 0600 file, and the link itself is then given
  // to the user with lchown.
  fs::create_symlink(secret, recipe);
  ASSERT_EQ(::lchown(recipe.c_str(), kUser, kUser), 0);
  b->Select("recipe:dev/Toolchain");
  // Here the error begins with "read", where the deleted file of the previous test gave "open".
  EXPECT_THAT(b->Preview(), testing::StartsWith("# Error reading file: read " + recipe + ": "));
  EXPECT_EQ(b->Preview().find("SECRET"), std::string::npos);
}

// The filter matches the recipe name, the description or the category, without regard to case and
// after trimming. For "m" it finds Media players by name, Toolchain by "Compilers" in its
// description, SDDM by category dms and Compressed swap by name. Text that is blank after trimming
// brings back the tree.
TEST_F(RecipeBrowserTest, FilterSwapsTheTreeForMatches) {
  auto b = Open();
  ASSERT_TRUE(b);
  struct Case {
    QString text;
    bool tree;
    QStringList rows;
  } cases[] = {
      {"WEB", false, {"[apps] Firefox"}},  // the description, in any case
      {"  dev ", false, {"[dev] Toolchain"}},  // the category, trimmed
      {"m", false, {"[apps] Media players", "[dev] Toolchain", "[dms] SDDM", "[tweaks] Compressed swap"}},
      {"nothing like it", false, {}},
      {"   ", true, {}},
  };
  for (const auto& k : cases) {
    b->Filter(k.text);
    EXPECT_EQ(b->TreeShown(), k.tree) << k.text.toStdString();
    if (!k.tree) {
      EXPECT_EQ(b->ListRows(), k.rows) << k.text.toStdString();
    }
  }

  // A row of the results shows its recipe; the tree keeps its own selection.
  b->Select("category:apps");
  b->Filter("swap");
  b->List()->setCurrentIndex(b->List()->model()->index(0, 0));
  EXPECT_EQ(b->Text("titleLabel"), "Compressed swap");
  EXPECT_TRUE(b->Button("cookRecipeButton")->isEnabled());
  b->Filter("");
  EXPECT_TRUE(b->TreeShown());
  EXPECT_EQ(b->Tree()->currentIndex().data(Qt::UserRole).toString(), "category:apps");
}

// Once the only categories left are excluded, no browser opens. An info dialog names the root and
// the two ways to download recipes.
TEST_F(RecipeBrowserTest, NothingToShow) {
  // Only excluded categories left.
  for (const char* gone : {"apps", "dev", "tweaks", "debian", "dms"}) fs::remove_all(c.root + "/recipes/" + gone);
  EXPECT_FALSE(Open());
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"No Recipes Found"});
  EXPECT_EQ(MessageTexts("infoDialog"),
            QStringList{QString::fromStdString("No recipes found in " + c.root +
                                               ". Run Update Recipes or 'kettrin cook --pull' to download them.")});
}

TEST_F(RecipeBrowserTest, CookRecipeHandsTheRecipeToTheGenericRun) {
  c.Add("apps/quoted.yaml", "name: 'Say \"hi\"\\'\n");
  auto b = Open("/opt/bin/kettrin");
  ASSERT_TRUE(b);
  b->Select("recipe:apps/Say \"hi\"\\");
  b->Button("cookRecipeButton")->click();
  testsupport::FlushDeletes();
  EXPECT_FALSE(Browser::Find());
  ASSERT_EQ(r.runs.size(), 1u);
  const auto& run = r.runs[0];
  const std::string path = c.Recipe("apps/quoted.yaml");
  EXPECT_EQ(run.title, "Cook: Say \"hi\"\\");
  EXPECT_EQ(run.executable, "/opt/bin/kettrin");
  EXPECT_EQ(run.args, (std::vector<std::string>{"cook", path}));
  EXPECT_EQ(run.prompt, "Cook recipe \"Say \\\"hi\\\"\\\\\" (apps)?\n\nFile: " + path +
                            "\n\nThis will install packages and configure the system according to the recipe.");
  EXPECT_EQ(run.success, "Recipe \"Say \\\"hi\\\"\\\\\" cooked successfully.");
  EXPECT_EQ(r.Log(), "");
}

// The tool must run as the sudo user, with that user's home as HOME. The script appends `id -u` to
// $HOME/uid on every run, so three cases must leave three lines of 4321.
TEST_F(RecipeBrowserTest, DryRunCollectsTheOutputIntoTheLog) {
  VELMORAS_RUN_IN_MOUNT_NAMESPACE();
  // As root for alice, the tool runs as alice, in whose home the recipes are.
  testsupport::AddTestUser({"alice", 4321, c.home.Path(), {}});
  ScopedEnv sudoUser("SUDO_USER", "alice");
  for (const auto& e : fs::recursive_directory_iterator(c.home.Path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), 4321, 4321), 0);
  }
  ASSERT_EQ(::chown(c.home.Path().c_str(), 4321, 4321), 0);
  KettrinBin bin;
  // 0755 on the script's directory lets the unprivileged user reach and run the script.
  ASSERT_EQ(::chmod(bin.dir.Path().c_str(), 0755), 0);
  testsupport::WriteScript(bin.path, "id -u >>\"$HOME/uid\"\nPATH=/usr/bin:/bin exec " + testsupport::SourceDir() +
                                         "/standins/kettrin \"$@\"\n");
  // STANDIN_EXIT sets the scripted tool's exit status and STANDIN_QUIET suppresses its output;
  // success is expected exactly when no exit code is set.
  struct Case {
    const char* name;
    std::optional<std::string> exit, quiet;
    bool ok;
  } cases[] = {
      {"success", std::nullopt, std::nullopt, true},
      {"silent success", std::nullopt, "1", true},
      {"failure", "3", std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv exit("STANDIN_EXIT", k.exit);
    ScopedEnv quiet("STANDIN_QUIET", k.quiet);
    testsupport::CloseMessageBoxes();
    r.Clear();
    auto b = Open(bin.path);
    ASSERT_TRUE(b);
    b->Select("recipe:apps/Firefox");
    b->Button("dryRunButton")->click();
    testsupport::FlushDeletes();
    EXPECT_FALSE(Browser::Find());
    const std::string path = c.Recipe("apps/firefox.yaml");
    // The echo at once, the output only once the tool has ended.
    EXPECT_EQ(r.Log(), "$ kettrin cook --dry-run " + path + "\n\n");
    const char* kind = k.ok ? "infoDialog" : "errorDialog";
    ASSERT_TRUE(WaitUntil([&] { return !MessageTexts(kind).isEmpty(); }));
    if (k.ok) {
      EXPECT_EQ(MessageTitles(kind), QStringList{"Dry-Run Completed"});
      EXPECT_EQ(MessageTexts(kind), QStringList{"Dry-run preview for \"Firefox\" completed successfully.\nInspect "
                                                "the Operation log in the main window for details."});
    } else {
      // A failing tool yields an error dialog holding its exit status, 3 in this case.
      EXPECT_EQ(MessageTexts(kind), QStringList{"dry-run failed: exit status 3"});
    }
    const std::string log = r.Log();
    if (k.quiet) {
      // With no output, the end of the run adds a single "\n" after the echo's blank line.
      EXPECT_EQ(log, "$ kettrin cook --dry-run " + path + "\n\n\n");
    } else {
      EXPECT_THAT(log, testing::HasSubstr("[kettrin]"));
      EXPECT_THAT(log, testing::HasSubstr("Dry run of recipe Firefox (" + path + ")\n"));
      EXPECT_THAT(log, testing::EndsWith("\n\n"));  // the output's own newline and one more
    }
    // A dry run goes through the log callback only and never through the generic run.
    EXPECT_TRUE(r.runs.empty());
  }
  EXPECT_EQ(testsupport::ReadFile(c.home / "uid"), "4321\n4321\n4321\n");
}

// Update runs "kettrin cook --pull", which puts the removed dev category back. When it ends, the
// old browser is replaced with a freshly scanned one in its initial state.
TEST_F(RecipeBrowserTest, UpdateReopensAFreshBrowser) {
  KettrinBin bin;
  ScopedEnv path("PATH", bin.dir.Path());
  platform::SetEffectiveUIDForTesting(1000);  // no ownership hand-back
  fs::remove_all(c.root + "/recipes/dev");
  auto b = Open(bin.path);
  ASSERT_TRUE(b);
  b->Select("recipe:apps/Firefox");
  QDialog* first = b->d;
  b->Button("updateRecipesButton")->click();
  // During the update, Cook and Dry-Run are disabled while Update stays enabled.
  EXPECT_EQ(b->Text("statusLabel"), "Updating ~/.kettrin recipes repository…");
  EXPECT_FALSE(b->Button("cookRecipeButton")->isEnabled());
  EXPECT_FALSE(b->Button("dryRunButton")->isEnabled());
  EXPECT_TRUE(b->Button("updateRecipesButton")->isEnabled());

  // The pull brought dev back; the fresh browser shows it, in its initial state.
  ASSERT_TRUE(WaitUntil([&] {
    testsupport::FlushDeletes();
    auto now = Browser::Find();
    return now && now->d != first;
  }));
  auto fresh = Browser::Find();
  EXPECT_THAT(fresh->Nodes(), testing::Contains("category:dev|dev/ (1)|open"));
  EXPECT_EQ(fresh->Text("titleLabel"), "Select a recipe to view details");
  EXPECT_EQ(fresh->Text("statusLabel"), "Select a recipe to begin.");
  EXPECT_THAT(r.Log(), testing::StartsWith("$ kettrin cook --pull\n"));
  EXPECT_TRUE(MessageTexts("errorDialog").isEmpty());

  // Closed before the update ends: a fresh browser still opens.
  fresh->Button("updateRecipesButton")->click();
  fresh->Button("closeButton")->click();
  testsupport::FlushDeletes();
  ASSERT_TRUE(WaitUntil([] { return Browser::Find().has_value(); }));
  // Restores the real effective uid for the tests that follow.
  platform::SetEffectiveUIDForTesting(std::nullopt);
}

// STANDIN_EXIT=4 makes the pull fail, and git cannot be found with PATH holding only the script's
// directory.
TEST_F(RecipeBrowserTest, UpdateFailureAndRefusal) {
  KettrinBin bin;
  ScopedEnv path("PATH", bin.dir.Path());  // no git to fall back on
  ScopedEnv exit("STANDIN_EXIT", "4");
  auto b = Open(bin.path);
  ASSERT_TRUE(b);

  // Another download holds the recipe root: refused at once, nothing runs.
  {
    // Holding the download lock on the root stands for another download already in progress. The
    // browser must refuse at once, log nothing and leave the buttons as they were. The lock is
    // released at the end of this block.
    auto running = kettrin::DownloadLock::TryAcquire(c.root);
    ASSERT_TRUE(running.has_value()) << running.error().Message();
    b->Select("recipe:apps/Firefox");
    b->Button("updateRecipesButton")->click();
    EXPECT_EQ(b->Text("statusLabel"),
              "A recipe download is already running; try Update Recipes again when it has finished.");
    EXPECT_TRUE(b->Button("cookRecipeButton")->isEnabled());
  }
  EXPECT_EQ(r.Log(), "");

  // With the lock free, the pull runs and fails. The browser stays open with its original lists,
  // and Cook remains disabled until the next selection.
  b->Button("updateRecipesButton")->click();
  ASSERT_TRUE(WaitUntil([] { return !MessageTexts("errorDialog").isEmpty(); }));
  EXPECT_EQ(MessageTexts("errorDialog"), QStringList{"update failed: neither kettrin nor git command found in PATH"});
  EXPECT_EQ(b->Text("statusLabel"), "Update failed.");
  EXPECT_EQ(Browser::Find()->d, b->d);  // still open, with the lists of its opening
  EXPECT_FALSE(b->Button("cookRecipeButton")->isEnabled());
  EXPECT_THAT(r.Log(), testing::StartsWith("$ kettrin cook --pull\n"));
  // The next selection enables the buttons again.
  b->Select("recipe:tweaks/Compressed swap");
  EXPECT_TRUE(b->Button("cookRecipeButton")->isEnabled());
}

// Cook Recipe through the application's own generic run.
TEST(RecipeBrowserCookTest, RunsElevatedOrIsRefusedWhileBusy) {
  testsupport::AppHarness h;
  Collection c;
  KettrinBin bin;
  // Each opening appends a marker line to the log, shows the browser over the main window, selects
  // Firefox and clicks Cook, which closes the browser.
  auto open = [&] {
    h.app->logView->Append("earlier\n");
    showCookDialog(
        h.app->win, bin.path, c.root,
        [&](const std::string& t, const std::string& e, const std::vector<std::string>& a, const std::string& cp,
            const std::string& s) { h.app->runCommand(t, e, a, cp, s); },
        [&](std::string_view text) { h.app->logView->Append(text); });
    auto b = Browser::Find();
    EXPECT_TRUE(b);
    b->Select("recipe:apps/Firefox");
    b->Button("cookRecipeButton")->click();
    testsupport::FlushDeletes();
    EXPECT_FALSE(Browser::Find());
  };
  const std::string path = c.Recipe("apps/firefox.yaml");

  // Declined: nothing runs and no browser is left.
  open();
  // The confirmation title is the run's title, "Cook: <name>".
  EXPECT_EQ(MessageTitles("confirmDialog"), QStringList{"Cook: Firefox"});
  ASSERT_TRUE(testsupport::AnswerConfirm(false));
  EXPECT_FALSE(h.Busy());

  open();
  ASSERT_TRUE(testsupport::AnswerConfirm(true));
  EXPECT_EQ(h.Result(), "Cook: Firefox in progress…");
  ASSERT_TRUE(h.WaitIdle());
  EXPECT_EQ(h.Result(), "Recipe \"Firefox\" cooked successfully.");
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{"Recipe \"Firefox\" cooked successfully."});
  // The generic run echoes the full executable path, unlike the dry run's "$ kettrin".
  EXPECT_THAT(h.Log(), testing::StartsWith("$ " + bin.path + " cook " + path + "\n\n"));
  EXPECT_THAT(h.Log(), testing::HasSubstr("Cooking recipe Firefox (" + path + ")\n"));
  testsupport::CloseMessageBoxes();

  // Busy: the browser closes and the generic run refuses.
  {
    // Setting the busy flag under busyMu makes the generic run refuse the next cook with the Busy
    // dialog before it asks for confirmation.
    std::lock_guard lock(h.app->busyMu);
    h.app->isBusy = true;
  }
  open();
  EXPECT_TRUE(MessageTexts("confirmDialog").isEmpty());
  EXPECT_EQ(MessageTitles("infoDialog"), QStringList{"Busy"});
  EXPECT_EQ(MessageTexts("infoDialog"), QStringList{QString::fromUtf8(kBusyText)});
  // The lock is held until the end of the test while the flag is cleared again.
  std::lock_guard lock(h.app->busyMu);
  h.app->isBusy = false;
}

}  // namespace
}  // namespace velmoras::ui

/*
 * Builds the main window's menu bar, its zoom shortcuts and the About dialog, and holds the
 * font-scale logic that the View menu drives. Each menu item is made through addItem, which names
 * the action for lookup and runs its callback with the window as context. The zoom items, the
 * presets and the window shortcuts all end in applyFontScale. That function clamps, stores and
 * restyles, then calls markPresets, so the check marks follow currentScale rather than whichever
 * item was clicked. presetItems must be filled in scalePresets order, because markPresets pairs
 * the two by index.
 */
#include "internal/ui/menu.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>
#include <memory>

#include "internal/platform/deployment.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/theme.hpp"

namespace velmoras::ui {

bool presetChecked(float current, float preset) { return std::fabs(static_cast<double>(current - preset)) < 0.05; }

// An empty string and "devel" both fall back to the compiled-in guiVersion. Any other string is
// returned unchanged, whatever it looks like.
std::string GetGUIVersion(std::string_view version) {
  if (version.empty() || version == "devel") return guiVersion;
  return std::string(version);
}

// All three values are filled in by one multi-argument arg() call, so a % sequence inside one
// value is not substituted again. A tool version of "%1 <b>" comes back verbatim. The docs site is
// appended after substitution, which keeps it out of that pass too.
QString aboutText(std::string_view version, const std::string& toolVersion) {
  return QStringLiteral(
             "Velmoras GUI %1\n\nDesktop interface for Velmoras' Dizezud.\n\nAuthor: %2\n\nDizezud: %3\n\n"
             "Homepage: ")
             .arg(QString::fromStdString(GetGUIVersion(version)), QString::fromUtf8(Author),
                  QString::fromStdString(toolVersion)) +
         QString::fromLatin1(deployment::kDocsSite);
}

namespace {

// The callback is moved into a lambda connected with `context` as receiver, so Qt drops the
// connection when that object is destroyed. The objectName is how tests find items, and all
// presets share one name.
QAction* addItem(QMenu* menu, const QString& label, const char* objectName, QObject* context,
                 std::function<void()> action) {
  QAction* item = menu->addAction(label);
  item->setObjectName(QString::fromLatin1(objectName));
  QObject::connect(item, &QAction::triggered, context, [fn = std::move(action)] { fn(); });
  return item;
}

// The dialog is heap-allocated and opened with open(), so this returns at once. It deletes itself
// through deleteLater on finished, whichever way it is closed.
void showAboutDialog(QWidget* parent, const QIcon& icon, const QString& text) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("aboutDialog"));
  dialog->setWindowTitle(QStringLiteral("About Velmoras GUI"));
  dialog->setWindowIcon(icon);
  auto* picture = new QLabel;
  picture->setPixmap(icon.pixmap(64, 64));
  picture->setAccessibleName(QStringLiteral("Velmoras GUI icon"));
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("aboutText"));
  label->setTextFormat(Qt::PlainText);  // the tool's version comes from outside
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  auto* buttons = new QDialogButtonBox;
  // The lone Close button takes the reject role, so both it and Escape go through reject and end
  // in finished.
  buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* row = new QHBoxLayout;
  row->addWidget(picture, 0, Qt::AlignTop);
  row->addWidget(label, 1);
  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(row);
  layout->addWidget(buttons);
  QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
  dialog->open();
}

}  // namespace

// Fills the member pointers createISOMenuItem, communityMenuItem, cookMenuItem and grubMenuItem,
// which the enabling code toggles, and rebuilds presetItems; win must already exist.
void App::setupMenusAndShortcuts() {
  QMenuBar* bar = win->menuBar();

  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  // Unlike the other items, this one sets the explanation line to kCreateISOTapText before
  // starting. The rest leave the explanation as it is.
  createISOMenuItem = addItem(file, QStringLiteral("&Create ISO"), "createISOMenuItem", win, [this] {
    setExplanation(QString::fromUtf8(kCreateISOTapText));
    createISO();
  });
  file->addSeparator();
  addItem(file, QStringLiteral("&Quit"), "quitMenuItem", win, [this] { quit(); });

  QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
  communityMenuItem = addItem(edit, QStringLiteral("Co&mmunity…"), "communityMenuItem", win, [this] {
    // Switches to tab index 1; when mainTabs is null, the item does nothing.
    if (mainTabs != nullptr) mainTabs->setCurrentIndex(1);
  });
  cookMenuItem = addItem(edit, QStringLiteral("&Cook…"), "cookMenuItem", win, [this] { cookAction(); });
  edit->addSeparator();
  addItem(edit, QStringLiteral("&Install Velmoras Tools"), "installToolsMenuItem", win, [this] { repoAction("add"); });
  addItem(edit, QStringLiteral("&Update /etc/skel"), "skelMenuItem", win, [this] { skelAction(); });
  grubMenuItem = addItem(edit, QStringLiteral("&Boot ISO…"), "grubMenuItem", win, [this] { grubAction(); });

  QMenu* view = bar->addMenu(QStringLiteral("&View"));
  // The key hints live only in these labels. The actual bindings are the window-level QShortcuts
  // added at the end, so no action carries a shortcut of its own.
  addItem(view, QStringLiteral("Zoom &In (Ctrl++)"), "zoomInMenuItem", win, [this] { zoomIn(); });
  addItem(view, QStringLiteral("Zoom &Out (Ctrl+-)"), "zoomOutMenuItem", win, [this] { zoomOut(); });
  addItem(view, QStringLiteral("&Reset Zoom (Ctrl+0)"), "resetZoomMenuItem", win, [this] { resetZoom(); });
  view->addSeparator();
  // Each preset's mnemonic, in the order of the presets.
  static constexpr std::array<int, scalePresets.size()> mnemonicAt{0, 0, 0, 0, 0, 1, 0};
  // Cleared so that presetItems holds exactly one action per preset, matching scalePresets by
  // index as markPresets requires.
  presetItems.clear();
  for (size_t i = 0; i < scalePresets.size(); ++i) {
    const scalePreset& preset = scalePresets[i];
    QString label = QString::fromUtf8(preset.Label);
    // The & goes before the character at mnemonicAt[i]; offset 1 on "Extra Large (175%)" gives
    // "E&xtra…", so the mnemonic is X. A preset with no entry of its own would get offset 0,
    // because the array's missing entries are zero-initialised.
    label.insert(mnemonicAt[i], QLatin1Char('&'));
    QAction* item = addItem(view, label, "presetMenuItem", win, [this, scale = preset.Scale] {
      // Qt has already toggled the item; the marks follow the scale alone.
      markPresets();
      applyFontScale(scale);
    });
    item->setCheckable(true);
    presetItems.push_back(item);
  }
  // Marks the preset that matches the scale already in force at start-up, before any zoom happens.
  markPresets();

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  addItem(help, QStringLiteral("&Testing && Booting the ISO…"), "bootGuideMenuItem", win,
          [this] { showBootGuideDialog(win); });
  // Copied into the lambdas by value, so they do not refer to this function's locals.
  const QString docs = QString::fromLatin1(deployment::kDocsSite);
  addItem(help, QStringLiteral("&Documentation"), "documentationMenuItem", win, [docs] { openWebPage(docs); });
  addItem(help, QStringLiteral("&Stats (Census)"), "statsMenuItem", win,
          [docs] { openWebPage(docs + QStringLiteral("/api/census")); });
  help->addSeparator();
  addItem(help, QStringLiteral("&About"), "aboutMenuItem", win,
          [this] { showAboutDialog(win, appIcon, aboutText(guiVersion, dizezudVersion)); });

  // On the window, not on the items: the items' labels carry the hints.
  const std::pair<QKeySequence, void (App::*)()> shortcuts[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_Plus), &App::zoomIn},
      {QKeySequence(Qt::CTRL | Qt::Key_Equal), &App::zoomIn},
      {QKeySequence(Qt::CTRL | Qt::Key_Minus), &App::zoomOut},
      {QKeySequence(Qt::CTRL | Qt::Key_0), &App::resetZoom},
  };
  // Ctrl+= is bound to zoomIn alongside Ctrl++. Each QShortcut is parented to win, which owns it.
  // The member pointer is copied by an init-capture and called on this.
  for (const auto& [keys, action] : shortcuts) {
    new QShortcut(keys, win, [this, action = action] { (this->*action)(); });
  }
}

// Each preset is at least 0.15 from its neighbours and the tolerance is 0.05, so at most one item
// ends up checked. This also overrides the toggle Qt made on the clicked item.
void App::markPresets() {
  for (size_t i = 0; i < presetItems.size(); ++i) {
    presetItems[i]->setChecked(presetChecked(currentScale, scalePresets[i].Scale));
  }
}

// Steps up by 0.15 from the current scale, and clampScale rounds the result to two decimals. From
// 1.0 the sequence is 1.15, 1.3, 1.45 and so on, ending at 2.5, where further steps are no-ops.
void App::zoomIn() { applyFontScale(currentScale + 0.15f); }

// From 1.0 the steps are 0.85 and then 0.8, which is the clamp floor. After that the scale no
// longer changes, so the call returns early.
void App::zoomOut() { applyFontScale(currentScale - 0.15f); }

void App::resetZoom() { applyFontScale(1.0f); }

// Clamps first, then skips all the work when the result is within 0.01 of currentScale. Repeating
// the scale in force therefore writes no preference file, installs no style and leaves the marks
// alone. Otherwise the order is: record, store, handBackPreferences, install the scaled theme,
// re-mark.
void App::applyFontScale(float newScale) {
  const float scale = clampScale(newScale);
  // For example, a call with 1.454 clamps to 1.45; if 1.45 is current, the call returns here.
  if (std::fabs(static_cast<double>(scale - currentScale)) < 0.01) return;
  currentScale = scale;
  storeScale(scale);
  handBackPreferences();
  installScaledTheme(scale);
  markPresets();
  // Once the new sizes are in effect: grow to fit the content, never shrink.
  QMetaObject::invokeMethod(
      win,
      [w = win] {
        // Queued so it runs after the events the style change posted. expandedTo keeps each
        // dimension at least its current value, so the window only grows, and only where the
        // minimum size hint now needs it.
        const QSize now = w->size();
        const QSize needed = now.expandedTo(w->minimumSizeHint());
        if (needed != now) w->resize(needed);
      },
      Qt::QueuedConnection);
}

}  // namespace velmoras::ui

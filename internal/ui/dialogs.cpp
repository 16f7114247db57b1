/*
 * Builds the program's small modal dialogs and message boxes, and hands files and web pages to the
 * desktop opener. Every dialog is opened window-modal with open(), returns at once and deletes
 * itself when it finishes; results reach the caller only through callbacks run on accepted. Form
 * dialogs are made in a fixed order: formDialog, then any rows, then openForm, which adds the
 * buttons last. The desktop opener is started as the unelevated user and reaped by a detached
 * thread. whenShown defers work until a window's first expose.
 */
#include "internal/ui/dialogs.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/dizezud/adapter.hpp"
#include "internal/platform/process.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/theme.hpp"

namespace velmoras::ui {

namespace {

// Pixel size of the icons in dialog rows and next to the guide's buttons.
constexpr int kIconSize = 32;

// Markdown text, rendered by showBootGuideDialog through QTextBrowser::setMarkdown.
constexpr std::string_view kBootGuide =
    "### How to Boot and Test Your ISO\n"
    "\n"
    "#### 1. Virtual Machines (Quickest & Safest)\n"
    "Test your ISO immediately without rebooting your physical computer:\n"
    "* **GNOME Boxes** or **virt-manager**: create a new virtual machine and select the ISO file.\n"
    "* **VirtualBox**: create an OS machine and mount the ISO in the virtual optical drive.\n"
    "* **QEMU CLI**:\n"
    "```bash\n"
    "qemu-system-x86_64 -enable-kvm -m 4G -cdrom /path/to/narvel.iso\n"
    "```\n"
    "\n"
    "#### 2. Ventoy USB (Recommended for Hardware)\n"
    "The most convenient method for physical hardware:\n"
    "* Install **Ventoy** on your USB flash drive once (https://www.ventoy.net).\n"
    "* Simply copy and paste the `.iso` file onto the Ventoy USB partition.\n"
    "* No need to reformat when generating new ISOs!\n"
    "\n"
    "#### 3. Direct USB Flashing (Dedicated Live USB)\n"
    "Write the ISO directly to a dedicated USB drive:\n"
    "* **Graphical tools**: Balena Etcher, Popsicle, Raspberry Pi Imager, or your desktop's image writer.\n"
    "* **Terminal (dd)**:\n"
    "```bash\n"
    "sudo dd if=/path/to/narvel.iso of=/dev/sdX bs=4M status=progress oflag=sync\n"
    "```\n"
    "*(Replace /dev/sdX with your actual USB drive; take extra care not to overwrite system drives!)*\n";

// The label has no parent and is owned by whatever layout or form it is added to.
QLabel* iconLabel(const QIcon& icon) {
  auto* label = new QLabel;
  label->setPixmap(icon.pixmap(kIconSize, kIconSize));
  return label;
}

// A form row without a label: the icon centred over the fields.
void addIconRow(QFormLayout* form, const QIcon& icon) {
  auto* label = iconLabel(icon);
  label->setAlignment(Qt::AlignCenter);
  form->addRow(label);
}

// The object name lets tests find the field; Password echo mode masks the typed text.
QLineEdit* passwordEntry(const char* objectName, const QString& placeholder) {
  auto* entry = new QLineEdit;
  entry->setObjectName(QString::fromLatin1(objectName));
  entry->setEchoMode(QLineEdit::Password);
  entry->setPlaceholderText(placeholder);
  return entry;
}

// Returns the text as typed; only blank() trims.
std::string text(const QLineEdit* entry) { return entry->text().toStdString(); }
// Whitespace-only input counts as blank, so "   " is rejected where a password is required.
bool blank(const QLineEdit* entry) { return entry->text().trimmed().isEmpty(); }

// Shows `dialog` window-modal over its parent; it is deleted once closed.
void openAndRelease(QDialog* dialog, int width, int height) {
  // Connected before open(), so the dialog is deleted whichever way it finishes; open() returns at
  // once.
  QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
  dialog->resize(width, height);
  dialog->open();
}

// A form dialog: rows above a confirm and a dismiss button. Either button
// closes it first; handlers of `accepted` run after that. The rows are added
// between formDialog and openForm.
struct FormDialog {
  // The dialog owns the form and, once openForm has run, the buttons too.
  QDialog* dialog;
  QFormLayout* form;
  QDialogButtonBox* buttons;
};

// The stretch keeps the rows at the top when the dialog is taller than they need. The buttons are
// not in the layout yet, so rows added afterwards still come before them.
FormDialog formDialog(QWidget* parent, const char* objectName, const QString& title, const QString& confirm) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QString::fromLatin1(objectName));
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  layout->addLayout(form);
  layout->addStretch(1);
  auto* buttons = new QDialogButtonBox;
  // The confirm button is the default, so Enter accepts; Cancel maps to reject.
  buttons->addButton(confirm, QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return {dialog, form, buttons};
}

// Placed last, the buttons come after the fields in the focus chain: typing
// starts in the first field and Enter confirms.
void openForm(const FormDialog& f, int width, int height) {
  f.dialog->layout()->addWidget(f.buttons);
  openAndRelease(f.dialog, width, height);
}

// Callers must call open() themselves; the box deletes itself when it finishes.
QMessageBox* messageBox(QWidget* parent, const char* objectName, QMessageBox::Icon icon, const QString& title,
                        const QString& text, QMessageBox::StandardButtons buttons) {
  auto* box = new QMessageBox(icon, title, text, buttons, parent);
  box->setObjectName(QString::fromLatin1(objectName));
  // Error texts carry outside input; never let them be read as markup.
  box->setTextFormat(Qt::PlainText);
  QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
  return box;
}

// Hands `target` to the desktop's opener without waiting for it.
platform::Status openWithDesktop(const std::string& target) {
  // The opener is found through PATH; without it, an error status is returned and nothing starts.
  auto launcher = platform::LookPath("xdg-open");
  if (!launcher) return platform::Error("xdg-open not found");
  // As root, the opener and whatever handler it picks run as the user.
  auto as = system::UnelevatedAs();
  if (!as) return as.error();
  // All three standard streams go to null, so the opener never reads from or writes to this
  // program's terminal.
  auto started = platform::Start({.path = *launcher,
                                  .args = {target},
                                  .in = platform::Stdio::Null,
                                  .out = platform::Stdio::Null,
                                  .err = platform::Stdio::Null,
                                  .runAs = *as});
  if (!started) return started.error();
  // Reap the opener whenever it ends, so it never lingers as a zombie.
  try {
    std::thread([child = std::move(*started)]() mutable { child.Wait(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the opener stays a zombie until the program ends.
  }
  // An empty status means the opener was started; whether it managed to open the target is not
  // known here.
  return std::nullopt;
}

}  // namespace

// An empty stored preference falls back to the built-in passphrase, so the default can never be
// empty.
std::string defaultLUKSPassphrase() {
  const QString stored = storedPreference(kDefaultLUKSPassphraseKey).toString();
  return stored.isEmpty() ? std::string(kDefaultLUKSPassphrase) : stored.toStdString();
}

// Returns true only when not root, sudo is on PATH, and PasswordlessSudo yields no value.
bool needsSudoPassword() {
  // The same probe the privileged runner makes before it falls back to pkexec.
  if (platform::EffectiveUID() == 0) return false;
  // Without sudo a password has no taker: the run goes through pkexec.
  if (!platform::LookPath("sudo")) return false;
  return !dizezud::PasswordlessSudo().has_value();
}

// True when pkexec is missing and sudo would ask for a password, leaving sudo with a password as
// the only route.
bool onlySudoWithPassword() { return !platform::LookPath("pkexec") && needsSudoPassword(); }

platform::Status openDirectory(const std::string& path) { return openWithDesktop(path); }

// Strict parsing drops malformed input; invalid and relative addresses are ignored without a
// message, and the opener's status is discarded.
void openWebPage(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return;
  (void)openWithDesktop(url.toString(QUrl::FullyEncoded).toStdString());
}

namespace {

// Posts `fn` at the first expose of the window it watches, then goes.
class FirstExpose : public QObject {
 public:
  // Parented to the window, so the filter is destroyed along with the window even if it is never
  // exposed.
  FirstExpose(QWindow* window, std::function<void()> fn) : QObject(window), fn_(std::move(fn)) {
    window->installEventFilter(this);
  }

 protected:
  // Returns false so the expose still reaches the window. Taking fn_ with exchange means a second
  // expose before deleteLater runs posts nothing.
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* window = static_cast<QWindow*>(watched);
    if (e->type() == QEvent::Expose && window->isExposed() && fn_) {
      // Queued: after the expose itself has been handled.
      QMetaObject::invokeMethod(window, std::exchange(fn_, nullptr), Qt::QueuedConnection);
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

// winId() forces the native window to be created, so windowHandle() is non-null for the filter.
void whenShown(QWidget* window, std::function<void()> fn) {
  window->winId();  // the native window exists from here on
  new FirstExpose(window->windowHandle(), std::move(fn));
}

// The object names errorDialog, infoDialog and confirmDialog are how tests find these boxes.
void showError(QWidget* parent, const QString& text) {
  messageBox(parent, "errorDialog", QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok)->open();
}

void showInfo(QWidget* parent, const QString& title, const QString& text) {
  messageBox(parent, "infoDialog", QMessageBox::Information, title, text, QMessageBox::Ok)->open();
}

// No is the default, so Enter or closing the box never runs onYes. Only a click on Yes does, and
// it runs after the box has finished.
void showConfirm(QWidget* parent, const QString& title, const QString& text, std::function<void()> onYes) {
  auto* box =
      messageBox(parent, "confirmDialog", QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No);
  box->setDefaultButton(QMessageBox::No);
  QObject::connect(box, &QDialog::finished, box, [box, onYes = std::move(onYes)] {
    if (box->clickedButton() == box->button(QMessageBox::Yes)) onYes();
  });
  box->open();
}

// The check runs after the dialog has closed, so a blank password shows an error without reopening
// the form, and onConfirm is not called. A non-blank password is passed untrimmed.
void showCloneAuthDialog(QWidget* parent, std::function<void(const std::string&)> onConfirm) {
  auto* pwEntry = passwordEntry("passwordEntry", QStringLiteral("Administrator password"));
  FormDialog f = formDialog(parent, "cloneAuthDialog", QStringLiteral("Authentication Required"),
                            QStringLiteral("Authenticate"));
  addIconRow(f.form, themeIcon("dialog-password", QStyle::SP_DialogOkButton));
  f.form->addRow(QStringLiteral("Password"), pwEntry);
  QObject::connect(f.dialog, &QDialog::accepted, f.dialog, [parent, pwEntry, onConfirm = std::move(onConfirm)] {
    if (blank(pwEntry)) {
      showError(parent, QStringLiteral("password cannot be empty"));
      return;
    }
    onConfirm(text(pwEntry));
  });
  openForm(f, 380, 160);
}

// The passphrase placeholder shows the current default. The admin password row exists only when
// requireAdminPw is set, and adminEntry stays null otherwise.
void showEncryptedCloneDialog(QWidget* parent, bool requireAdminPw,
                              std::function<void(const std::string& adminPw, const std::string& pass)> onConfirm) {
  const std::string defaultPass = defaultLUKSPassphrase();
  auto* luksEntry = passwordEntry(
      "luksEntry", QStringLiteral("Leave empty for default ('%1')").arg(QString::fromStdString(defaultPass)));
  auto* luksConfirm = passwordEntry("luksConfirmEntry", QStringLiteral("Confirm LUKS passphrase"));
  FormDialog f = formDialog(parent, "encryptedCloneDialog", QStringLiteral("Encrypted Clone Configuration"),
                            QStringLiteral("Create ISO"));
  addIconRow(f.form, themeIcon("avatar-default", QStyle::SP_DirHomeIcon));
  f.form->addRow(QStringLiteral("LUKS Passphrase"), luksEntry);
  f.form->addRow(QStringLiteral("Confirm Passphrase"), luksConfirm);
  QLineEdit* adminEntry = nullptr;
  if (requireAdminPw) {
    adminEntry = passwordEntry("adminEntry", QStringLiteral("Administrator password"));
    f.form->addRow(QStringLiteral("Admin Password"), adminEntry);
  }
  QObject::connect(f.dialog, &QDialog::accepted, f.dialog,
                   [parent, luksEntry, luksConfirm, adminEntry, defaultPass, onConfirm = std::move(onConfirm)] {
                     // Compared as typed: the default stands in only afterwards.
                     if (luksEntry->text() != luksConfirm->text()) {
                       showError(parent, QStringLiteral("LUKS passphrases do not match"));
                       return;
                     }
                     if (adminEntry != nullptr && blank(adminEntry)) {
                       showError(parent, QStringLiteral("administrator password cannot be empty"));
                       return;
                     }
                     // Checks run in order: the passphrases must match, then a required admin
                     // password must not be blank. If both passphrase fields are empty they match,
                     // and the default is substituted. Without the admin row, adminPw is empty.
                     std::string adminPw = adminEntry != nullptr ? text(adminEntry) : std::string();
                     std::string pass = text(luksEntry);
                     if (pass.empty()) pass = defaultPass;
                     onConfirm(adminPw, pass);
                   });
  openForm(f, 420, 220);
}

// The guide sits in a scrollable text browser whose external links open directly. A single Close
// button rejects the dialog, which then deletes itself.
void showBootGuideDialog(QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("bootGuideDialog"));
  dialog->setWindowTitle(QStringLiteral("Testing & Booting the ISO"));
  const QIcon help = themeIcon("help-browser", QStyle::SP_DialogHelpButton);
  dialog->setWindowIcon(help);

  // The browser is its own scroll container.
  auto* guide = new QTextBrowser;
  guide->setObjectName(QStringLiteral("bootGuide"));
  guide->setOpenExternalLinks(true);
  guide->setLineWrapMode(QTextEdit::WidgetWidth);
  guide->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  guide->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  guide->setMinimumSize(580, 420);
  guide->setMarkdown(QString::fromUtf8(kBootGuide.data(), static_cast<qsizetype>(kBootGuide.size())));

  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(iconLabel(help));
  bottom->addWidget(buttons, 1);

  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(guide, 1);
  layout->addLayout(bottom);
  openAndRelease(dialog, 620, 480);
}

// Each item keeps the name's raw bytes as its data, and onSelect receives those bytes. With no
// names, no item is selected and accepting does nothing. Otherwise the first name is preselected.
void showGRUBISOPickerDialog(QWidget* parent, const std::string& nest, const std::vector<std::string>& names,
                             std::function<void(const std::string&)> onSelect) {
  auto* selection = new QComboBox;
  selection->setObjectName(QStringLiteral("isoSelect"));
  selection->setPlaceholderText(QStringLiteral("(Select one)"));
  // The names' own bytes travel with each option: a file name need not be UTF-8.
  for (const auto& name : names) {
    selection->addItem(QString::fromStdString(name), QByteArray(name.data(), static_cast<qsizetype>(name.size())));
  }
  selection->setCurrentIndex(names.empty() ? -1 : 0);
  FormDialog f = formDialog(parent, "isoPickerDialog",
                            QStringLiteral("Select ISO from ") + QString::fromStdString(nest),
                            QStringLiteral("Continue"));
  f.form->addRow(QStringLiteral("ISO"), selection);
  QObject::connect(f.dialog, &QDialog::accepted, f.dialog, [selection, onSelect = std::move(onSelect)] {
    if (selection->currentIndex() < 0) return;
    onSelect(selection->currentData().toByteArray().toStdString());
  });
  openForm(f, 720, 180);
}

}  // namespace velmoras::ui

/*
 * Builds the community tab: a scrollable panel where the user enters an email and a token, sees
 * the derived author ID and avatar, and connects this machine to the server or removes it. The
 * panel starts from the stored community data and recomputes the author ID on each email edit,
 * fetching the avatar only after a pause in typing through a single-shot timer. Connect and remove
 * run the server sync and the save as a background task and post completion back to the panel,
 * which then updates the connected flag, calls the update callback and restores the button.
 * buildCommunityPanel hands out the panel with a function that reads its live data, and
 * showGeneratedTokenDialog presents a newly issued token with copy buttons.
 */
#include "internal/ui/tab_community.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <string>

#include "internal/community/client.hpp"
#include "internal/community/fold.hpp"
#include "internal/community/storage.hpp"
#include "internal/community/validation.hpp"
#include "internal/platform/text.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/toolbar.hpp"

namespace velmoras::ui {

namespace {

using community::CommunityData;

// Treats the bytes as UTF-8, as QString::fromStdString does.
QString qs(const std::string& s) { return QString::fromStdString(s); }
// Used for the token, whose case is kept.
std::string trimmed(const QLineEdit* entry) { return std::string(platform::TrimSpace(entry->text().toStdString())); }
// Used for the email, so every read of the address goes through the same community::TrimLower step
// as the author ID computation.
std::string trimmedLower(const QLineEdit* entry) { return community::TrimLower(entry->text().toStdString()); }

// Texts from outside (the server's error texts) are never read as markup.
QLabel* plainLabel(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Builds on plainLabel, so styled labels are never read as markup either; starts from the label's
// default font and only toggles bold and italic.
QLabel* styledLabel(const QString& text, bool bold, bool italic, bool wrap) {
  auto* label = plainLabel(text);
  QFont font = label->font();
  font.setBold(bold);
  font.setItalic(italic);
  label->setFont(font);
  label->setWordWrap(wrap);
  return label;
}

// Sunken horizontal rule placed between the panel's and the dialog's sections.
QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Theme icon with a style fallback, shown whenever there is no avatar image.
QIcon accountIcon() { return themeIcon("avatar-default", QStyle::SP_DirHomeIcon); }

// The application's clipboard, or none when there is no application.
void copyToClipboard(const QString& text) {
  // Without an application instance the clipboard cannot be reached, so the copy silently does
  // nothing.
  if (QGuiApplication::instance() == nullptr) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

// Shared by the inline feedback line and the error dialog when a removal is tried with an empty
// token.
const QString kRemoveNeedsToken = QStringLiteral(
    "Your narvel-pat token is required in the Community Token field to remove this machine from the server.");

// Scrollable panel holding the identity, token and action sections; all widget state is changed on
// the panel's thread, background work only reaches it through post_.
class CommunityPanel : public QScrollArea {
 public:
  CommunityPanel(QWidget* w, std::function<void(const CommunityData&)> onUpdate);

  // Snapshot of what is typed now, handed out through buildCommunityPanel's accessor.
  CommunityData currentData() const;

 private:
  void onEmailChanged(const QString& text);
  void showAccountIcon();
  void fetchAvatar();
  void showAvatar(const QByteArray& bytes);
  void updateUIState();
  void onCommunityAction();
  void connectMachine(const std::string& email, const std::string& tok);
  void connectDone(const CommunityData& sent, const platform::Result<std::string>& got);
  void removeMachine(const std::string& email, const std::string& tok);
  void removeDone(const CommunityData& sent, const platform::Status& err);
  // Disables the action, shows `progress` and runs `request` on a thread of
  // its own; the request posts its completion back here.
  void startRequest(const QString& progress, std::function<void()> request);
  void copyPanelToken();
  void showFeedback(const QString& text);

  // Parent for every dialog the panel opens; the QPointer becomes null if that widget is destroyed
  // first.
  QPointer<QWidget> w_;
  std::function<void(const CommunityData&)> onUpdate_;
  // Loaded once at construction; its AuthorID stands in whenever the email field is empty.
  CommunityData initial_;
  // True while the machine counts as connected; only a successful connectDone or removeDone
  // changes it.
  bool isEnabled_ = false;
  QTimer* gravatarTimer_ = nullptr;
  std::string avatarEmail_;  // what the pending timer fetches
  // Copied into each background lambda so a finished task can hand its result back to the panel.
  GuiPoster post_;

  QLabel* headerTitle_;
  QLabel* headerDesc_;
  QLabel* avatarImg_;
  QLineEdit* emailEntry_;
  QLabel* authorIDLabel_;
  QLineEdit* tokenEntry_;
  QPushButton* copyBtn_;
  QLabel* tokenHelp_;
  QLabel* statusLabel_;
  QPushButton* actionBtn_;
  QLabel* feedbackLabel_;
};

CommunityPanel::CommunityPanel(QWidget* w, std::function<void(const CommunityData&)> onUpdate)
    : w_(w), onUpdate_(std::move(onUpdate)), initial_(community::LoadCommunityData()), post_(this) {
  // The button and status start from the stored state, not from a server check.
  isEnabled_ = initial_.Enabled;

  headerTitle_ = styledLabel(QStringLiteral("Velmoras Dizezud Community"), true, false, false);
  headerTitle_->setAlignment(Qt::AlignCenter);
  headerDesc_ = styledLabel(
      QStringLiteral("Connect this machine to your artisan workshop in the global Velmoras' Dizezud Community.\n"
                     "Identity is derived from your email SHA-256 hash (Gravatar compatible).\n"
                     "The narvel-pat authorization token is kept in memory only and never saved to disk."),
      false, true, true);

  avatarImg_ = plainLabel();
  avatarImg_->setObjectName(QStringLiteral("avatarImage"));
  avatarImg_->setAccessibleName(QStringLiteral("Author avatar"));
  // Reserves the avatar's space so swapping between the icon and a fetched image does not shift
  // the layout.
  avatarImg_->setMinimumSize(avatarPixelSize, avatarPixelSize);
  avatarImg_->setAlignment(Qt::AlignCenter);
  showAccountIcon();

  emailEntry_ = new QLineEdit;
  emailEntry_->setObjectName(QStringLiteral("emailEntry"));
  emailEntry_->setAccessibleName(QStringLiteral("Author Email"));
  emailEntry_->setPlaceholderText(QStringLiteral("Enter your email address (e.g. artisan@velmoras.example)"));
  authorIDLabel_ = styledLabel({}, false, true, false);
  authorIDLabel_->setObjectName(QStringLiteral("authorIDLabel"));
  // Fixed-width font keeps the hash digits aligned.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setItalic(true);
  authorIDLabel_->setFont(mono);
  // Selectable so the user can copy the author ID.
  authorIDLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  tokenEntry_ = new QLineEdit;  // shown in clear: the user has to be able to check and copy it
  tokenEntry_->setObjectName(QStringLiteral("tokenEntry"));
  tokenEntry_->setAccessibleName(QStringLiteral("Community Token (narvel-pat)"));
  tokenEntry_->setPlaceholderText(
      QStringLiteral("Paste your narvel-pat token (narvel_pat_...) or leave blank on your first run"));
  copyBtn_ = new QPushButton(themeIcon("edit-copy", QStyle::SP_FileDialogContentsView), QStringLiteral("Copy"));
  copyBtn_->setObjectName(QStringLiteral("copyTokenButton"));
  copyBtn_->setAccessibleName(QStringLiteral("Copy token"));
  setImportance(copyBtn_, Importance::Medium);
  tokenHelp_ =
      styledLabel(QStringLiteral("ℹ️ Leave blank if this is your first time connecting to generate a new token.\n"
                                 "⚠️ The token is held in memory only and never saved to disk: keep it safe."),
                  false, true, true);

  statusLabel_ = styledLabel({}, true, false, false);
  statusLabel_->setObjectName(QStringLiteral("statusLabel"));
  actionBtn_ = new QPushButton;
  actionBtn_->setObjectName(QStringLiteral("communityActionButton"));
  feedbackLabel_ = styledLabel({}, false, false, true);
  feedbackLabel_->setObjectName(QStringLiteral("feedbackLabel"));
  feedbackLabel_->hide();

  // One timer owned by the panel; restarting it on each edit means only the last address after a
  // pause is fetched.
  gravatarTimer_ = new QTimer(this);
  gravatarTimer_->setObjectName(QStringLiteral("gravatarTimer"));
  gravatarTimer_->setSingleShot(true);
  gravatarTimer_->setInterval(avatarDebounceDelay);
  connect(gravatarTimer_, &QTimer::timeout, this, [this] { fetchAvatar(); });

  // Attached before the fill, so the loaded address gets its label and avatar.
  connect(emailEntry_, &QLineEdit::textChanged, this, [this](const QString& text) { onEmailChanged(text); });
  connect(copyBtn_, &QPushButton::clicked, this, [this] { copyPanelToken(); });
  connect(actionBtn_, &QPushButton::clicked, this, [this] { onCommunityAction(); });

  // Setting the text fires onEmailChanged, which fills the ID label and starts the avatar fetch;
  // with no stored email only the stored author ID is shown and no avatar is fetched. With
  // neither, the ID label stays empty.
  if (!initial_.Email.empty()) {
    emailEntry_->setText(qs(initial_.Email));
  } else if (!initial_.AuthorID.empty()) {
    authorIDLabel_->setText(QStringLiteral("Author ID: ") + qs(initial_.AuthorID));
  }
  // Run after the fill so the email field is already locked when the stored state is connected.
  updateUIState();

  auto* avatarBox = new QWidget;
  auto* avatarGrid = new QGridLayout(avatarBox);
  avatarGrid->setContentsMargins(0, 0, 0, 0);
  // Minimum column and row sizes keep the avatar cell square even before an image is set.
  avatarGrid->setColumnMinimumWidth(0, avatarPixelSize);
  avatarGrid->setRowMinimumHeight(0, avatarPixelSize);
  avatarGrid->addWidget(avatarImg_, 0, 0, Qt::AlignCenter);

  auto* emailSection = new QWidget;
  auto* emailBox = new QVBoxLayout(emailSection);
  emailBox->addWidget(styledLabel(QStringLiteral("Author Email:"), true, false, false));
  emailBox->addWidget(emailEntry_);
  emailBox->addWidget(authorIDLabel_);

  auto* identityRow = new QHBoxLayout;
  identityRow->addWidget(avatarBox, 0, Qt::AlignVCenter);
  identityRow->addWidget(emailSection, 1);

  auto* tokenRow = new QHBoxLayout;
  tokenRow->addWidget(tokenEntry_, 1);
  tokenRow->addWidget(copyBtn_);
  auto* tokenSection = new QVBoxLayout;
  tokenSection->addWidget(styledLabel(QStringLiteral("Community Token (narvel-pat):"), true, false, false));
  tokenSection->addLayout(tokenRow);
  tokenSection->addWidget(tokenHelp_);

  auto* actionSection = new QVBoxLayout;
  actionSection->addWidget(statusLabel_);
  actionSection->addWidget(actionBtn_);
  actionSection->addWidget(feedbackLabel_);

  auto* inner = new QWidget;
  auto* box = new QVBoxLayout(inner);
  box->addWidget(headerTitle_);
  box->addWidget(headerDesc_);
  box->addWidget(separator());
  box->addLayout(identityRow);
  box->addWidget(separator());
  box->addLayout(tokenSection);
  box->addWidget(separator());
  box->addLayout(actionSection);
  box->addStretch(1);

  setWidget(inner);
  // The inner widget follows the panel's width; with horizontal scrolling off, only tall content
  // scrolls.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

CommunityData CommunityPanel::currentData() const {
  CommunityData d;
  d.Email = trimmedLower(emailEntry_);
  // An empty email keeps the stored author ID; otherwise the ID is recomputed from the cleaned
  // address, so it always matches the email returned beside it.
  d.AuthorID = d.Email.empty() ? initial_.AuthorID : community::ComputeAuthorID(d.Email);
  d.Enabled = isEnabled_;
  d.ArtisanToken = trimmed(tokenEntry_);
  return d;
}

void CommunityPanel::onEmailChanged(const QString& text) {
  // Any edit clears feedback that referred to the previous input.
  feedbackLabel_->hide();
  const std::string clean = community::TrimLower(text.toStdString());
  if (clean.empty()) {
    authorIDLabel_->setText(QStringLiteral("Author ID: unavailable"));
    showAccountIcon();
    // Stopping the timer keeps a fetch for the previous address from firing after the field was
    // cleared.
    gravatarTimer_->stop();
    return;
  }
  // Shows only the first 16 characters of the computed ID, followed by an ellipsis.
  authorIDLabel_->setText(
      QStringLiteral("Author ID (SHA-256): %1...").arg(qs(community::ComputeAuthorID(clean).substr(0, 16))));
  // Restarting drops the pending fetch: one fetch per pause in typing.
  avatarEmail_ = clean;
  gravatarTimer_->start();
}

void CommunityPanel::showAccountIcon() { avatarImg_->setPixmap(accountIcon().pixmap(avatarPixelSize)); }

void CommunityPanel::fetchAvatar() {
  // The email is captured by value, so typing after the timer fired does not change what this
  // fetch asks for.
  auto work = [post = post_, this, email = avatarEmail_] {
    auto image = community::FetchGravatarImage(email, avatarPixelSize);
    if (!image || image->empty()) return;  // the last image stays
    // The image bytes are copied into a QByteArray before crossing back, so nothing from the
    // background task is shared.
    post([this, bytes = QByteArray::fromStdString(*image)] { showAvatar(bytes); });
  };
  (void)startBackgroundTask(std::move(work));
}

void CommunityPanel::showAvatar(const QByteArray& bytes) {
  QPixmap image;
  if (!image.loadFromData(bytes)) return;  // not an image: the last one stays
  // KeepAspectRatio fits a non-square image inside the avatarPixelSize square rather than
  // stretching it.
  avatarImg_->setPixmap(image.scaled(avatarPixelSize, avatarPixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// Derives status text, button text, icon and importance from isEnabled_ alone, so it also undoes
// the progress text that startRequest writes.
void CommunityPanel::updateUIState() {
  if (isEnabled_) {
    statusLabel_->setText(QStringLiteral("Status: Machine connected to Community ✅"));
    actionBtn_->setText(QStringLiteral("Remove Machine from Server"));
    actionBtn_->setIcon(themeIcon("dialog-cancel", QStyle::SP_DialogCancelButton));
    setImportance(actionBtn_, Importance::Danger);
  } else {
    statusLabel_->setText(QStringLiteral("Status: Machine not connected ⚪"));
    actionBtn_->setText(QStringLiteral("Connect Machine to Community"));
    actionBtn_->setIcon(themeIcon("dialog-ok", QStyle::SP_DialogOkButton));
    setImportance(actionBtn_, Importance::High);
  }
  // The email cannot be edited while connected, so a removal is sent for the address that was
  // connected.
  emailEntry_->setEnabled(!isEnabled_);
  actionBtn_->update();
}

void CommunityPanel::showFeedback(const QString& text) {
  feedbackLabel_->setText(QStringLiteral("⚠️ ") + text);
  feedbackLabel_->show();
}

// One button, two actions: it removes when connected and connects otherwise.
void CommunityPanel::onCommunityAction() {
  feedbackLabel_->hide();
  // The request uses these, whatever is typed while it runs.
  const std::string email = trimmedLower(emailEntry_);
  const std::string tok = trimmed(tokenEntry_);
  if (isEnabled_) {
    // Removal is refused locally without a token, before any confirmation or request.
    if (tok.empty()) {
      showFeedback(kRemoveNeedsToken);
      showError(w_, kRemoveNeedsToken);
      return;
    }
    showConfirm(w_, QStringLiteral("Remove Machine"),
                QStringLiteral("Are you sure you want to disconnect and remove this machine from your workshop in "
                               "the Community?"),
                [self = QPointer(this), email, tok] {
                  if (self) self->removeMachine(email, tok);
                });
    return;
  }
  // Connecting needs a valid email but accepts an empty token, in which case connectDone may
  // receive a new one.
  if (!community::IsValidEmail(email)) {
    showFeedback(QStringLiteral("Please enter a valid email address before proceeding."));
    return;
  }
  connectMachine(email, tok);
}

// Disabling the button keeps a second request from starting until connectDone or removeDone
// re-enables it.
void CommunityPanel::startRequest(const QString& progress, std::function<void()> request) {
  actionBtn_->setEnabled(false);
  statusLabel_->setText(progress);
  // If no task could be started, the button, status text and feedback are restored at once, since
  // no completion will arrive.
  if (!startBackgroundTask(std::move(request))) {
    actionBtn_->setEnabled(true);
    updateUIState();
    showFeedback(QStringLiteral("Error: cannot start the request"));
  }
}

// Builds the record that is sent to the server and, on success, saved; the author ID is always
// recomputed from the email passed in.
CommunityData recordFor(const std::string& email, bool enabled, const std::string& tok) {
  return {.AuthorID = community::ComputeAuthorID(email), .Email = email, .Enabled = enabled, .ArtisanToken = tok};
}

void CommunityPanel::connectMachine(const std::string& email, const std::string& tok) {
  startRequest(QStringLiteral("Connecting to server..."), [post = post_, this, sent = recordFor(email, true, tok)] {
    auto got = community::SyncCommunityProfile(sent);
    // Saved here rather than on the GUI thread: as root the save looks up the
    // target user and hands the files over, which starts helper programs. One
    // request runs at a time, so saves never overlap and keep their order. A
    // failed save leaves the new state standing.
    if (got) (void)community::SaveCommunityData(sent);
    // The sent record and the result are copied into the posted call, so the panel receives
    // exactly what was synced.
    post([this, sent, got] { connectDone(sent, got); });
  });
}

void CommunityPanel::connectDone(const CommunityData& sent, const platform::Result<std::string>& got) {
  actionBtn_->setEnabled(true);
  // On failure the connected flag stays unchanged; updateUIState replaces the progress text with
  // the current status.
  if (!got) {
    updateUIState();
    // An already registered email gets its own advice to paste the token; every other error shows
    // the server's message as plain text.
    if (got.error().Is(community::ErrUnauthorizedEmail)) {
      showFeedback(QStringLiteral(
          "This email is already registered. Please paste your valid narvel-pat token to associate this machine."));
      showError(w_, QStringLiteral("This email is already registered.\n"
                                   "Please paste your valid narvel-pat token to associate this machine."));
    } else {
      showFeedback(QStringLiteral("Error: ") + qs(got.error().Message()));
      showError(w_, qs(got.error().Message()));
    }
    return;
  }
  isEnabled_ = true;
  // The callback receives the record that was sent, not what is typed now.
  if (onUpdate_) onUpdate_(sent);
  updateUIState();
  // An empty reply means no new token was issued, so only a success notice is shown.
  if (got->empty()) {
    showInfo(w_, QStringLiteral("Community"), QStringLiteral("✅ Machine successfully connected to your workshop!"));
    return;
  }
  // A new token is put into the token field so it can be copied again and used for a later
  // removal.
  tokenEntry_->setText(qs(*got));
  showGeneratedTokenDialog(w_, qs(*got));
}

void CommunityPanel::removeMachine(const std::string& email, const std::string& tok) {
  startRequest(QStringLiteral("Removing from server..."), [post = post_, this, sent = recordFor(email, false, tok)] {
    auto got = community::SyncCommunityProfile(sent);
    if (got) (void)community::SaveCommunityData(sent);
    // Only the error crosses back to the GUI; the reply value of a successful removal is not used.
    platform::Status err = got ? platform::Status() : platform::Status(got.error());
    post([this, sent, err] { removeDone(sent, err); });
  });
}

void CommunityPanel::removeDone(const CommunityData& sent, const platform::Status& err) {
  actionBtn_->setEnabled(true);
  // A set status means the removal failed; the machine stays connected and the progress text is
  // replaced.
  if (err) {
    updateUIState();
    showFeedback(QStringLiteral("Removal error: ") + qs(err->Message()));
    showError(w_, qs(err->Message()));
    return;
  }
  isEnabled_ = false;
  if (onUpdate_) onUpdate_(sent);
  updateUIState();
  showInfo(w_, QStringLiteral("Community"), QStringLiteral("Machine successfully removed from Community."));
}

void CommunityPanel::copyPanelToken() {
  // Copies the trimmed token, so surrounding spaces never reach the clipboard.
  const std::string tok = trimmed(tokenEntry_);
  if (tok.empty()) {
    showInfo(w_, QStringLiteral("Token"), QStringLiteral("No token available to copy."));
    return;
  }
  copyToClipboard(qs(tok));
  showInfo(w_, QStringLiteral("Copy"), QStringLiteral("Token copied to clipboard!"));
}

}  // namespace

// Returns the panel unparented, for the caller to place; the accessor holds a QPointer and yields
// default CommunityData once the panel is gone.
std::pair<QWidget*, CommunityDataFunc> buildCommunityPanel(QWidget* w,
                                                           std::function<void(const CommunityData&)> onUpdate) {
  auto* panel = new CommunityPanel(w, std::move(onUpdate));
  CommunityDataFunc current = [panel = QPointer(panel)] { return panel ? panel->currentData() : CommunityData{}; };
  return {panel, std::move(current)};
}

void showGeneratedTokenDialog(QWidget* parent, const QString& token) {
  // Without a parent nothing is shown and nothing is copied.
  if (parent == nullptr) return;
  // Copied up front, which is what the status label's first text reports.
  copyToClipboard(token);

  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("generatedTokenDialog"));
  dialog->setWindowTitle(QStringLiteral("Generated Token (narvel-pat)"));
  const QIcon info = themeIcon("dialog-information", QStyle::SP_MessageBoxInformation);
  dialog->setWindowIcon(info);

  auto* headerLabel = styledLabel(QStringLiteral("🎉 Machine successfully connected!"), true, false, false);
  headerLabel->setAlignment(Qt::AlignCenter);
  auto* infoLabel =
      styledLabel(QStringLiteral("Your new Community Token (narvel-pat) has been generated:"), false, false, true);

  auto* tokenEntry = new QLineEdit(token);
  tokenEntry->setObjectName(QStringLiteral("generatedTokenEntry"));
  tokenEntry->setAccessibleName(QStringLiteral("Generated token"));
  tokenEntry->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Selectable and copyable by hand, but every edit reverts at once.
  QObject::connect(tokenEntry, &QLineEdit::textChanged, tokenEntry, [tokenEntry, token](const QString& text) {
    if (text != token) tokenEntry->setText(token);
  });

  auto* copyTokenBtn =
      new QPushButton(themeIcon("edit-copy", QStyle::SP_FileDialogContentsView), QStringLiteral("Copy Token"));
  copyTokenBtn->setObjectName(QStringLiteral("copyTokenButton"));
  // With auto-default off, pressing Enter does not trigger a copy button.
  copyTokenBtn->setAutoDefault(false);
  auto* copyAllBtn = new QPushButton(themeIcon("text-x-generic", QStyle::SP_FileIcon), QStringLiteral("Copy All"));
  copyAllBtn->setObjectName(QStringLiteral("copyAllButton"));
  copyAllBtn->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(copyTokenBtn);
  buttons->addWidget(copyAllBtn);
  auto* tokenRow = new QHBoxLayout;
  tokenRow->addWidget(tokenEntry, 1);
  tokenRow->addLayout(buttons);

  auto* statusLabel = styledLabel(QStringLiteral("✅ Token automatically copied to clipboard."), false, true, false);
  statusLabel->setObjectName(QStringLiteral("copyStatusLabel"));
  const QString warning = QStringLiteral(
      "⚠️ IMPORTANT: This token is held in memory only and never saved to disk.\n"
      "Keep it safe: you will need it to connect other machines or deactivate the profile.");
  auto* warningLabel = styledLabel(warning, true, false, true);
  // The token, followed by the warning, for the Copy All button.
  const QString fullMessageText =
      QStringLiteral("Velmoras Dizezud Community Token (narvel-pat):\n%1\n\n").arg(token) + warning;

  // statusLabel as context ties these connections to the dialog's lifetime.
  QObject::connect(copyTokenBtn, &QPushButton::clicked, statusLabel, [statusLabel, token] {
    copyToClipboard(token);
    statusLabel->setText(QStringLiteral("✅ Token copied to clipboard!"));
  });
  QObject::connect(copyAllBtn, &QPushButton::clicked, statusLabel, [statusLabel, fullMessageText] {
    copyToClipboard(fullMessageText);
    statusLabel->setText(QStringLiteral("✅ Full message copied to clipboard!"));
  });

  auto* content = new QVBoxLayout;
  content->addWidget(headerLabel);
  content->addWidget(separator());
  content->addWidget(infoLabel);
  content->addLayout(tokenRow);
  content->addWidget(statusLabel);
  content->addWidget(separator());
  content->addWidget(warningLabel);
  content->addStretch(1);

  auto* icon = new QLabel;
  icon->setPixmap(info.pixmap(32));
  auto* body = new QHBoxLayout;
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(content, 1);

  auto* dismiss = new QDialogButtonBox;
  dismiss->addButton(QStringLiteral("I saved the token"), QDialogButtonBox::AcceptRole);
  // The single button only accepts; the dialog offers no cancel role.
  QObject::connect(dismiss, &QDialogButtonBox::accepted, dialog, &QDialog::accept);

  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(body, 1);
  layout->addWidget(dismiss);

  // Finishing in any way, through the button or the window's close, schedules the dialog's
  // deletion.
  QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
  dialog->resize(620, 300);
  // open() shows the dialog window-modal and returns at once, so this function does not wait for
  // the user.
  dialog->open();
}

}  // namespace velmoras::ui

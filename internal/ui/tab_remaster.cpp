/*
 * Builds the Remaster tab and the small widgets it needs. RadioGroup turns a list of option
 * strings into exclusive radio buttons whose ids are the option indexes, and reports each newly
 * checked option through OnChanged. buildRemasterTab uses it for the mode choice, and each change
 * sets the mode's description in an eliding help label. ResultLine is a read-only text box whose
 * height follows its wrapped text. The tab stores the mode group, result line and two result
 * buttons in App, keeps those buttons hidden, and stacks the toolbar, explanation bar, mode row,
 * log and result in one column.
 */
#include "internal/ui/tab_remaster.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "internal/dizezud/remaster.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/toolbar.hpp"

namespace velmoras::ui {

// Button id i is the index into options_, so every lookup maps back through options_.value, which
// gives an empty string for an id out of range.
RadioGroup::RadioGroup(const QStringList& options, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), options_(options) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  group_->setExclusive(true);
  for (int i = 0; i < options.size(); ++i) {
    auto* b = new QRadioButton(options[i]);
    group_->addButton(b, i);
    row->addWidget(b);
  }
  // idToggled fires for the button that was unchecked as well as for the one that was checked;
  // only the checked one is reported, so each change calls OnChanged once.
  connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked && OnChanged) OnChanged(options_.value(id));
  });
}

// checkedId is -1 while no button is checked, so this returns an empty string.
QString RadioGroup::Selected() const { return options_.value(group_->checkedId()); }

void RadioGroup::SetSelected(const QString& option) {
  // An unknown option gives index -1, no button has that id, and the selection stays as it was.
  if (auto* b = group_->button(static_cast<int>(options_.indexOf(option)))) b->setChecked(true);
}

namespace {

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// A label that shows one line and ends in "…" when the text does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void setFullText(const QString& text) {
    full_ = text;
    setAccessibleName(text);  // what is shown may be cut short
    updateText();
  }
  // A minimum width of 0 keeps a long description from widening the window; the text is elided to
  // fit instead.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    updateText();
  }

 private:
  // Re-elided at the current width on every resize and on every new text, so the ellipsis always
  // matches the space available.
  void updateText() { QLabel::setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
  QString full_;
};

// A small icon that follows the style's small icon size, also when the
// interface scale changes.
class SmallIconLabel : public QLabel {
 public:
  explicit SmallIconLabel(const QIcon& icon) : icon_(icon) { render(); }

 protected:
  void changeEvent(QEvent* e) override {
    QLabel::changeEvent(e);
    // On a style change the pixmap is redrawn at the new small icon size.
    if (e->type() == QEvent::StyleChange) render();
  }

 private:
  void render() {
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    setPixmap(icon_.pixmap(size, size));
  }
  QIcon icon_;
};

}  // namespace

ResultLine::ResultLine(QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Wrapping anywhere lets long paths with no spaces break inside a word instead of overflowing.
  setWordWrapMode(QTextOption::WrapAnywhere);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setFocusPolicy(Qt::ClickFocus);
  setUndoRedoEnabled(false);
  document()->setDocumentMargin(0);
  // The window's own background, as behind a label.
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  // The layout sets the width; the height is fixed and comes only from fitHeight.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  fitHeight();
}

void ResultLine::setText(const QString& text) {
  setPlainText(text);
  fitHeight();
}

// Both hints report the current height and no width, so the layout never gives the line more than
// fitHeight chose.
QSize ResultLine::sizeHint() const { return {0, height()}; }

QSize ResultLine::minimumSizeHint() const { return {0, height()}; }

void ResultLine::resizeEvent(QResizeEvent* e) {
  QTextEdit::resizeEvent(e);
  fitHeight();
}

void ResultLine::fitHeight() {
  // The text's height at the width it has now; at least one line, like an empty label.
  document()->setTextWidth(viewport()->width());
  // A fractional document height is rounded up: 37.4 becomes 38, plus twice a frame width that
  // NoFrame makes zero.
  const int lines = static_cast<int>(std::ceil(document()->size().height()));
  const int h = std::max(lines, fontMetrics().height()) + 2 * frameWidth();
  // The height is set only when it changes; setFixedHeight causes a resize, which runs fitHeight
  // again, and the equal height then ends the loop.
  if (h != height()) setFixedHeight(h);
}

QWidget* buildRemasterTab(App& app) {
  App* a = &app;
  const QStringList modes = {QString::fromStdString(dizezud::ModeStandardLive),
                             QString::fromStdString(dizezud::ModeSystemClone),
                             QString::fromStdString(dizezud::ModeEncryptedClone)};
  app.mode = new RadioGroup(modes);
  app.mode->setAccessibleName(QStringLiteral("Remaster mode"));
  // OnChanged is not set yet, so this selection does not run it; modeHelp is given the standard
  // live mode's text directly instead.
  app.mode->SetSelected(modes.first());
  auto* modeHelp = new ElidedLabel;
  modeHelp->setFullText(QString::fromStdString(dizezud::ModeDescription(dizezud::ModeStandardLive)));
  app.mode->OnChanged = [modeHelp](const QString& m) {
    modeHelp->setFullText(QString::fromStdString(dizezud::ModeDescription(m.toStdString())));
  };

  app.result = new ResultLine;
  app.result->setObjectName(QStringLiteral("resultLine"));
  app.result->setAccessibleName(QStringLiteral("Result"));
  app.openFolder = new QPushButton(QStringLiteral("Open ISO folder"));
  app.openFolder->hide();
  app.howToBoot = new QPushButton(QStringLiteral("How to boot ISO…"));
  app.howToBoot->hide();
  // The window is the context object, so the connection is dropped when the window is destroyed.
  QObject::connect(app.howToBoot, &QPushButton::clicked, app.win, [a] { showBootGuideDialog(a->win); });

  auto* copyLog = newActionButton(
      QStringLiteral("Copy"), themeIcon("edit-copy", QStyle::SP_DialogSaveButton),
      [a] {
        const std::string text = a->logView->Text();
        // An empty log leaves the clipboard as it was and explains why nothing was copied.
        if (text.empty()) {
          a->setExplanation("The log is empty. Run an operation to see its output here.");
          return;
        }
        // The explicit size passes the log's bytes to the UTF-8 conversion exactly.
        QApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        a->setExplanation("Log copied to clipboard.");
      },
      explainText{a, QStringLiteral("Copy the current operation log to the clipboard.")},
      [a] { a->resetExplanation(); });
  copyLog->setObjectName(QStringLiteral("copyLogButton"));
  auto* clearLog = newActionButton(
      QStringLiteral("Clear"), themeIcon("edit-clear", QStyle::SP_DialogResetButton),
      [a] {
        a->logView->Reset();
        a->setExplanation("Log cleared. Any new output will continue to appear here.");
      },
      explainText{a, QStringLiteral("Clear the displayed log without stopping the current operation.")},
      [a] { a->resetExplanation(); });
  clearLog->setObjectName(QStringLiteral("clearLogButton"));

  QWidget* toolbarRow = app.buildToolbarRow();

  auto* statusBar = new QHBoxLayout;
  auto* infoIcon = new SmallIconLabel(themeIcon("dialog-information", QStyle::SP_MessageBoxInformation));
  infoIcon->setAccessibleName(QStringLiteral("Information"));
  statusBar->addWidget(infoIcon, 0, Qt::AlignTop);
  statusBar->addWidget(app.explanationLabel, 1);

  auto* modeRow = new QHBoxLayout;
  modeRow->addWidget(app.mode, 0);
  modeRow->addSpacing(12);
  modeRow->addWidget(modeHelp, 1);

  auto* logHeader = new QHBoxLayout;
  auto* logTitle = new QLabel(QStringLiteral("Operation log"));
  QFont bold = logTitle->font();
  bold.setBold(true);
  logTitle->setFont(bold);
  logHeader->addWidget(logTitle);
  logHeader->addStretch(1);
  logHeader->addWidget(clearLog);
  logHeader->addWidget(copyLog);

  auto* resultButtons = new QHBoxLayout;
  resultButtons->addStretch(1);
  resultButtons->addWidget(app.howToBoot);
  resultButtons->addWidget(app.openFolder);

  auto* tab = new QWidget;
  auto* outer = new QVBoxLayout(tab);
  outer->addWidget(toolbarRow);
  outer->addLayout(statusBar);
  outer->addWidget(separator());
  outer->addLayout(modeRow);
  outer->addWidget(separator());
  outer->addLayout(logHeader);
  // The log view is the only part with stretch, so it takes all spare height and the result area
  // stays at its fitted size.
  outer->addWidget(app.logView->Scroll, 1);
  outer->addWidget(separator());
  outer->addWidget(app.result);
  outer->addLayout(resultButtons);
  return tab;
}

}  // namespace velmoras::ui

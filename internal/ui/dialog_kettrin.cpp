/*
 * Shows a modal Qt picker for the recipes found under the Kettrin root, and from it cooks,
 * dry-runs or re-downloads them. openBrowser finds the recipes and drops excluded categories, then
 * RecipeBrowser builds lookup maps that both item models read by reference, so those maps must
 * outlive the models. Choosing a row in the tree or in the filter list calls selectRecipe or
 * selectCategory, which fill the right pane and turn the two action buttons on or off. Cooking is
 * handed to runCommand once the picker is closed. Dry runs and downloads run on background threads
 * and post their results back through GuiPoster, and a successful download reopens a fresh picker.
 */
#include "internal/ui/dialog_kettrin.hpp"

#include <QAbstractItemModel>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <QFontDatabase>
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/kettrin/download.hpp"
#include "internal/kettrin/recipe.hpp"
#include "internal/platform/fsutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/read_file.hpp"
#include "internal/platform/text.hpp"
#include "internal/system/user.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/dialogs.hpp"
#include "internal/ui/icons.hpp"
#include "internal/ui/toolbar.hpp"

namespace velmoras::ui {

namespace {

using kettrin::RecipeItem;

// The left pane's starting share of the splitter width. Dragging the handle replaces it through
// splitOffset_.
constexpr double kSplitOffset = 0.35;
// The preview's minimum size in pixels, so the definition stays readable at the compact size.
constexpr QSize kPreviewMinimum{460, 280};
// Marks category node IDs. isBranch and onRecipeTreeSelected test for it, and data() and
// onRecipeTreeSelected strip it to get the bare category name back.
constexpr const char* kCategoryPrefix = "category:";
// The role under which both views hand out a row's node ID.
constexpr int kNodeIDRole = Qt::UserRole;

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string categoryID(const std::string& name) { return kCategoryPrefix + name; }
// Category "web" and name "nginx" give "recipe:web/nginx". Two recipes with the same category and
// name get the same ID, and recipeMap_ keeps the one stored last.
std::string recipeID(const RecipeItem& r) { return "recipe:" + r.Category + "/" + r.Name; }
// The empty ID is the root. The root and "category:…" IDs are branches, and every other ID, such
// as "recipe:web/nginx", is a leaf.
bool isBranch(const std::string& id) { return id.empty() || id.starts_with(kCategoryPrefix); }

QIcon documentIcon() { return themeIcon("text-x-generic", QStyle::SP_FileIcon); }
QIcon folderIcon() { return themeIcon("folder", QStyle::SP_DirIcon); }

// A plain-text label that breaks its lines at any character, so a long path
// without spaces wraps instead of widening the pane.
class WrapAnywhereLabel : public QLabel {
 public:
  // The Ignored horizontal policy stops the text from asking for width. Height-for-width makes
  // layouts ask how tall the label must be at the width they give it.
  WrapAnywhereLabel() {
    setTextFormat(Qt::PlainText);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  // Measures the wrapped text inside a very tall rectangle, using the same flags that paintEvent
  // draws with. The width is clamped to 1 so a zero-width pass still measures, and an empty label
  // takes no height.
  int heightForWidth(int width) const override {
    if (text().isEmpty()) return 0;
    return fontMetrics().boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), flags, text()).height();
  }
  // Asks for a width of only 1, so the path never widens the pane, and for the height of the text
  // wrapped at the current width.
  QSize sizeHint() const override { return {1, heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {1, heightForWidth(width())}; }

 protected:
  // Draws the text with the same flags that heightForWidth measured with, so the drawn lines fill
  // exactly the height the layout reserved.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(contentsRect(), flags, text());
  }

 private:
  // Shared by measuring and painting. If they differ, the reserved height and the drawn text no
  // longer match.
  static constexpr int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;
};

// The category tree: the root's children are the categories, each with its
// recipes. Rows map to node IDs through catChildren; nothing is copied per row.
class RecipeTreeModel : public QAbstractItemModel {
 public:
  // Holds references to the browser's maps rather than copies. The browser's destructor deletes
  // this model before those maps are destroyed.
  RecipeTreeModel(std::unordered_map<std::string, std::vector<std::string>>& catChildren,
                  std::unordered_map<std::string, RecipeItem>& recipeMap, QObject* parent)
      : QAbstractItemModel(parent), catChildren_(catChildren), recipeMap_(recipeMap),
        document_(documentIcon()), folder_(folderIcon()) {}

  // The node ID of a row; "" for the root.
  std::string nodeID(const QModelIndex& index) const {
    // Invalid index is the root. internalId 0 is a category row, read from the root's list. For a
    // recipe row, internalId − 1 is its category's row. For example, internalId 3 with row 1 is
    // the second recipe of the category at root row 2.
    if (!index.isValid()) return "";
    if (index.internalId() == 0) return children("")[static_cast<size_t>(index.row())];
    const std::string& category = children("")[index.internalId() - 1];
    return children(category)[static_cast<size_t>(index.row())];
  }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override {
    // Returns an invalid index for a negative or too large row and for any column but 0.
    if (row < 0 || column != 0 || row >= rowCount(parent)) return {};
    // A category row carries 0; a recipe row carries its category's row + 1.
    return createIndex(row, column, parent.isValid() ? static_cast<quintptr>(parent.row()) + 1 : 0);
  }
  // Category rows have no parent. A recipe's parent is rebuilt as the category at row internalId −
  // 1, with internalId 0.
  QModelIndex parent(const QModelIndex& child) const override {
    if (!child.isValid() || child.internalId() == 0) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
  }
  // The root and each category count their children, and recipes have none. A category missing
  // from catChildren_ counts 0, because children() returns the empty list for it.
  int rowCount(const QModelIndex& parent = {}) const override {
    const std::string id = nodeID(parent);
    return isBranch(id) ? static_cast<int>(children(id).size()) : 0;
  }
  int columnCount(const QModelIndex& = {}) const override { return 1; }
  // True for the root and every category without counting them, and false for recipes.
  bool hasChildren(const QModelIndex& parent = {}) const override { return isBranch(nodeID(parent)); }

  // updateRecipeTreeNode: what a node shows.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    const std::string id = nodeID(index);
    const bool branch = isBranch(id);
    switch (role) {
      case Qt::DisplayRole:
        if (branch) {
          // A category shows its bare name, a slash and its child count: "category:web" with 3
          // recipes shows "web/ (3)".
          return qs(id.substr(std::string_view(kCategoryPrefix).size())) + QStringLiteral("/ (%1)").arg(children(id).size());
        } else if (auto it = recipeMap_.find(id); it != recipeMap_.end()) {
          return qs(it->second.Name);
        }
        // A recipe ID missing from recipeMap_ shows the raw ID.
        return qs(id);
      case Qt::DecorationRole:
        return branch ? folder_ : document_;
      // Category rows are bold and recipe rows are not.
      case Qt::FontRole: {
        QFont font;
        font.setBold(branch);
        return font;
      }
      // Both models hand out the same ID format here, so a selection can be matched to a node
      // whichever view made it.
      case kNodeIDRole:
        return qs(id);
      default:
        return {};
    }
  }

 private:
  // An unknown ID gets a shared static empty list, so callers can size or index the result without
  // checking. The reference stays valid for the whole run.
  const std::vector<std::string>& children(const std::string& id) const {
    static const std::vector<std::string> none;
    auto it = catChildren_.find(id);
    return it == catChildren_.end() ? none : it->second;
  }

  // These maps are not owned: they are the browser's members.
  std::unordered_map<std::string, std::vector<std::string>>& catChildren_;
  std::unordered_map<std::string, RecipeItem>& recipeMap_;
  QIcon document_, folder_;
};

// The filter's results.
class FilteredListModel : public QAbstractListModel {
 public:
  // Reads the browser's filtered_ vector in place. Call refresh() after each rebuild of that
  // vector, because the model keeps no copy.
  FilteredListModel(const std::vector<RecipeItem>& filtered, QObject* parent)
      : QAbstractListModel(parent), filtered_(filtered), document_(documentIcon()) {}
  // A full reset makes attached views drop their rows and read every row again, which a vector
  // rebuilt wholesale needs.
  void refresh() {
    beginResetModel();
    endResetModel();
  }
  int rowCount(const QModelIndex& parent = {}) const override {
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(filtered_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Guards against a view asking for a row from before the last refresh.
    if (!index.isValid() || static_cast<size_t>(index.row()) >= filtered_.size()) return {};
    const RecipeItem& r = filtered_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        // Shows "[category] name", because the list mixes recipes from every category.
        return QStringLiteral("[%1] %2").arg(qs(r.Category), qs(r.Name));
      case Qt::DecorationRole:
        return document_;
      case kNodeIDRole:
        // Built with recipeID, so the ID matches the tree's ID for the same recipe.
        return qs(recipeID(r));
      default:
        return {};
    }
  }

 private:
  const std::vector<RecipeItem>& filtered_;
  QIcon document_;
};

// Makes an unparented label. The layout it is added to gives it its window parent later.
QLabel* plainLabel(const char* objectName, const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(QString::fromLatin1(objectName));
  label->setTextFormat(Qt::PlainText);  // recipe files and tools are outside input
  return label;
}

QPushButton* button(const char* objectName, const QString& text, const QIcon& icon) {
  auto* b = new QPushButton(icon, text);
  b->setObjectName(QString::fromLatin1(objectName));
  // In a dialog, push buttons otherwise become auto-default, and Enter pressed in the filter field
  // would click one.
  b->setAutoDefault(false);
  return b;
}

// A header button: an icon alone, so its name is told to screen readers and tool tips.
QPushButton* headerButton(const char* objectName, const QIcon& icon, const QString& name) {
  // A flat, icon-only button. Its name goes to the accessible name and the tool tip.
  auto* b = button(objectName, {}, icon);
  b->setFlat(true);
  b->setAccessibleName(name);
  b->setToolTip(name);
  return b;
}

// A read-only view of one selected row at a time.
template <class View>
View* itemView(const char* objectName, const char* accessibleName, QAbstractItemModel* model) {
  auto* view = new View;
  view->setObjectName(QString::fromLatin1(objectName));
  view->setAccessibleName(QString::fromLatin1(accessibleName));
  // One row at a time, and rows cannot be edited in place.
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setModel(model);
  return view;
}

QFrame* separator(QFrame::Shape shape) {
  auto* line = new QFrame;
  line->setFrameShape(shape);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// Lower-casing both the keys and the query makes the filter case-insensitive.
QString lowered(const std::string& s) { return qs(s).toLower(); }

// Copied by value into callbacks and background tasks. parent is a QPointer, so it reads null once
// the main window is destroyed.
struct Inputs {
  QPointer<QWidget> parent;
  std::string kettrinPath;
  std::string kettrinRoot;
  RunCommandFn runCommand;
  AppendLogFn appendLog;
};

// Declared ahead because refreshRecipes reopens the picker through it.
void openBrowser(const Inputs& in);

// One opening of the recipe browser: its state lives as long as its dialog.
class RecipeBrowser : public QDialog {
 public:
  RecipeBrowser(Inputs in, std::vector<RecipeItem> recipes);
  // QObject would delete child views and models only in its own destructor, which runs after the
  // maps and vectors below have already been destroyed.
  ~RecipeBrowser() override {
    // The views and their models read the state below: they go first.
    delete leftContent_;
    delete treeModel_;
    delete listModel_;
  }
  // Shown at the maximised size with every category expanded.
  void open() override;

 protected:
  // Each resize spreads the new width by the remembered share.
  void resizeEvent(QResizeEvent* e) override {
    QDialog::resizeEvent(e);
    applySplitOffset();
  }

 private:
  void buildTreeData();
  void buildWidgets();
  void selectRecipe(const RecipeItem& r);
  void selectCategory(const std::string& catName, size_t count, const std::vector<RecipeItem>& groupRecipes);
  void onRecipeTreeSelected(const std::string& uid);
  void applyRecipeFilter(const QString& query);
  void cookSelectedRecipe();
  void dryRunSelectedRecipe();
  void refreshRecipes();
  QSize calcMax() const;
  void setCompact();
  void setMaximized();
  void setSize(QSize size, bool maximised);
  void setActionsEnabled(bool on);
  void showPreview(const QString& text);
  void applySplitOffset();

  Inputs in_;
  // Has the same indices as searchKeys_, and applyRecipeFilter walks the two vectors in step.
  std::vector<RecipeItem> recipes_;
  std::vector<std::array<QString, 3>> searchKeys_;  // lower-cased name, category, description per recipe
  // Full recipe items, keyed by recipe ID, for the tree's labels and its selections.
  std::unordered_map<std::string, RecipeItem> recipeMap_;
  // "" maps to the category IDs in group order, and each category ID maps to its recipe IDs. This
  // order is the tree's row order.
  std::unordered_map<std::string, std::vector<std::string>> catChildren_;
  // Keyed by bare category name, without the prefix. It supplies the items for the category
  // summary.
  std::unordered_map<std::string, std::vector<RecipeItem>> catMap_;
  // Empty while a category, or nothing, is selected. Cook and dry run then return without doing
  // anything.
  std::optional<RecipeItem> selectedRecipe_;
  // Rebuilt by each non-empty filter and read in place by the list model.
  std::vector<RecipeItem> filtered_;
  bool isMaximized_ = true;
  // The left pane's share of the split width, from 0 to 1. For example, sizes of 300 and 600 store
  // 0.333.
  double splitOffset_ = kSplitOffset;

  QLabel* titleLabel_ = nullptr;
  QLabel* categoryBadge_ = nullptr;
  QLabel* descLabel_ = nullptr;
  QLabel* profilesLabel_ = nullptr;
  QLabel* pathLabel_ = nullptr;
  QPlainTextEdit* previewGrid_ = nullptr;
  QPushButton* btnApply_ = nullptr;
  QPushButton* btnDryRun_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QTreeView* tree_ = nullptr;
  QListView* filteredList_ = nullptr;
  QStackedWidget* leftContent_ = nullptr;
  QLineEdit* searchEntry_ = nullptr;
  QPushButton* btnRefresh_ = nullptr;
  QPushButton* btnMax_ = nullptr;
  QSplitter* split_ = nullptr;
  RecipeTreeModel* treeModel_ = nullptr;
  FilteredListModel* listModel_ = nullptr;
};

// Search keys are built from recipes_ before buildTreeData moves anything. buildTreeData then
// fills the maps before buildWidgets hands them to the tree model.
RecipeBrowser::RecipeBrowser(Inputs in, std::vector<RecipeItem> recipes)
    : QDialog(in.parent), in_(std::move(in)), recipes_(std::move(recipes)) {
  setObjectName(QStringLiteral("recipeBrowser"));
  // The header row draws the title, so the window title stays empty.
  setWindowTitle(QString());
  setModal(true);
  searchKeys_.reserve(recipes_.size());
  for (const RecipeItem& r : recipes_) searchKeys_.push_back({lowered(r.Name), lowered(r.Category), lowered(r.Description)});
  buildTreeData();
  buildWidgets();
}

// For a group "web" with recipes a and b, this fills catChildren_["category:web"] =
// {"recipe:web/a", "recipe:web/b"}, adds both to recipeMap_, and sets catMap_["web"] to the items.
void RecipeBrowser::buildTreeData() {
  std::vector<std::string> categoryIDs;
  for (kettrin::CategoryGroup& group : kettrin::GroupByCategory(recipes_)) {
    const std::string catID = categoryID(group.Name);
    categoryIDs.push_back(catID);
    std::vector<std::string> children;
    children.reserve(group.Recipes.size());
    for (const RecipeItem& r : group.Recipes) {
      std::string id = recipeID(r);
      recipeMap_[id] = r;
      children.push_back(std::move(id));
    }
    // The items are moved only after the loop above has copied each one into recipeMap_.
    catMap_[group.Name] = std::move(group.Recipes);
    catChildren_[catID] = std::move(children);
  }
  // The root's list is stored last, once every category ID is known.
  catChildren_[""] = std::move(categoryIDs);
}

void RecipeBrowser::buildWidgets() {
  titleLabel_ = plainLabel("titleLabel", QStringLiteral("Select a recipe to view details"));
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);
  categoryBadge_ = plainLabel("categoryBadge");
  QFont italic = categoryBadge_->font();
  italic.setItalic(true);
  categoryBadge_->setFont(italic);
  descLabel_ = plainLabel("descLabel");
  descLabel_->setWordWrap(true);
  profilesLabel_ = plainLabel("profilesLabel");
  profilesLabel_->setWordWrap(true);
  // Hidden until a recipe with profiles is selected.
  profilesLabel_->hide();
  // Wraps at any character, so a long path without spaces cannot widen the right pane.
  pathLabel_ = new WrapAnywhereLabel;
  pathLabel_->setObjectName(QStringLiteral("pathLabel"));

  // Its own scroll container, in both directions.
  previewGrid_ = new QPlainTextEdit;
  previewGrid_->setObjectName(QStringLiteral("previewGrid"));
  previewGrid_->setAccessibleName(QStringLiteral("Recipe definition"));
  previewGrid_->setReadOnly(true);
  // No wrapping and a fixed-width font keep the definition's columns lined up. Long lines scroll
  // instead.
  previewGrid_->setLineWrapMode(QPlainTextEdit::NoWrap);
  previewGrid_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  previewGrid_->setMinimumSize(kPreviewMinimum);

  btnApply_ = button("cookRecipeButton", QStringLiteral("Cook Recipe"), themeIcon("dialog-ok-apply", QStyle::SP_DialogApplyButton));
  setImportance(btnApply_, Importance::High);
  btnDryRun_ = button("dryRunButton", QStringLiteral("Dry Run"), themeIcon("view-reveal", QStyle::SP_FileDialogContentsView));
  // Both actions stay off until selectRecipe turns them on.
  btnApply_->setEnabled(false);
  btnDryRun_->setEnabled(false);
  statusLabel_ = plainLabel("statusLabel", QStringLiteral("Select a recipe to begin."));

  // Parented to the dialog, but the destructor deletes both models explicitly, before the maps
  // they read.
  treeModel_ = new RecipeTreeModel(catChildren_, recipeMap_, this);
  tree_ = itemView<QTreeView>("recipeTree", "Recipe categories", treeModel_);
  tree_->setHeaderHidden(true);
  tree_->setUniformRowHeights(true);
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            // An invalid current index, as during a reset, is ignored.
            if (current.isValid()) onRecipeTreeSelected(treeModel_->nodeID(current));
          });

  listModel_ = new FilteredListModel(filtered_, this);
  filteredList_ = itemView<QListView>("filteredList", "Matching recipes", listModel_);
  filteredList_->setUniformItemSizes(true);
  connect(filteredList_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            // The row is checked against filtered_ before it is read, so a stale index selects
            // nothing.
            const auto i = static_cast<size_t>(current.row());
            if (current.isValid() && i < filtered_.size()) selectRecipe(RecipeItem(filtered_[i]));
          });

  searchEntry_ = new QLineEdit;
  searchEntry_->setObjectName(QStringLiteral("searchEntry"));
  searchEntry_->setPlaceholderText(QStringLiteral("Filter recipes…"));
  searchEntry_->setAccessibleName(QStringLiteral("Filter recipes"));
  searchEntry_->setClearButtonEnabled(true);
  // Each keystroke filters the list again.
  connect(searchEntry_, &QLineEdit::textChanged, this, [this](const QString& text) { applyRecipeFilter(text); });

  btnRefresh_ = button("updateRecipesButton", QStringLiteral("Update Recipes"), themeIcon("folder-download", QStyle::SP_ArrowDown));
  auto* btnClose = button("closeButton", QStringLiteral("Close"), themeIcon("dialog-cancel", QStyle::SP_DialogCancelButton));
  auto* btnMin = headerButton("minimiseButton", themeIcon("window-minimize", QStyle::SP_TitleBarMinButton),
                              QStringLiteral("Minimise"));
  // Has no icon or name yet. setSize fills them in, and open() calls it through setMaximized
  // before the first show.
  btnMax_ = headerButton("maximiseButton", QIcon(), QString());  // set with the size
  auto* btnCloseHeader = headerButton("closeHeaderButton", themeIcon("window-close", QStyle::SP_TitleBarCloseButton),
                                      QStringLiteral("Close"));

  connect(btnApply_, &QPushButton::clicked, this, [this] { cookSelectedRecipe(); });
  connect(btnDryRun_, &QPushButton::clicked, this, [this] { dryRunSelectedRecipe(); });
  connect(btnRefresh_, &QPushButton::clicked, this, [this] { refreshRecipes(); });
  // Both close buttons reject, and the finished signal then schedules the dialog for deletion.
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnCloseHeader, &QPushButton::clicked, this, &QDialog::reject);
  // Minimise only gives the compact size; nothing is iconified.
  connect(btnMin, &QPushButton::clicked, this, [this] { setCompact(); });
  // Switches to whichever size is not current.
  connect(btnMax_, &QPushButton::clicked, this, [this] { isMaximized_ ? setCompact() : setMaximized(); });

  // Header: icon and title on the left, the three window buttons on the right.
  auto* headerIcon = new QLabel;
  headerIcon->setPixmap(themeIcon("applications-graphics", QStyle::SP_DesktopIcon).pixmap(24, 24));
  auto* headerTitle = plainLabel("headerTitle", QStringLiteral("Velmoras Kettrin — Recipe Picker"));
  headerTitle->setFont(bold);
  auto* topBar = new QHBoxLayout;
  auto* titleBox = new QHBoxLayout;
  titleBox->addWidget(headerIcon);
  titleBox->addWidget(headerTitle);
  topBar->addLayout(titleBox);
  topBar->addStretch(1);
  for (QPushButton* b : {btnMin, btnMax_, btnCloseHeader}) topBar->addWidget(b);

  auto* bottomBar = new QHBoxLayout;
  bottomBar->addWidget(statusLabel_, 1);
  for (QPushButton* b : {btnDryRun_, btnApply_, btnClose}) bottomBar->addWidget(b);

  leftContent_ = new QStackedWidget;
  leftContent_->setObjectName(QStringLiteral("leftContent"));
  leftContent_->addWidget(tree_);
  leftContent_->addWidget(filteredList_);
  auto* leftPanel = new QWidget;
  auto* left = new QVBoxLayout(leftPanel);
  left->setContentsMargins(0, 0, 0, 0);
  left->addWidget(searchEntry_);
  left->addWidget(leftContent_, 1);
  left->addWidget(btnRefresh_);

  auto* rightPanel = new QWidget;
  auto* right = new QVBoxLayout(rightPanel);
  right->setContentsMargins(0, 0, 0, 0);
  auto* metaBox = new QVBoxLayout;
  // The details pane from top to bottom: title, category, description, profiles and path.
  for (QWidget* w : std::initializer_list<QWidget*>{titleLabel_, categoryBadge_, descLabel_, profilesLabel_, pathLabel_}) {
    metaBox->addWidget(w);
  }
  metaBox->addWidget(separator(QFrame::HLine));
  right->addLayout(metaBox);
  right->addWidget(previewGrid_, 1);

  split_ = new QSplitter(Qt::Horizontal);
  split_->setObjectName(QStringLiteral("split"));
  // Neither pane can be dragged down to nothing.
  split_->setChildrenCollapsible(false);
  split_->addWidget(leftPanel);
  split_->addWidget(rightPanel);
  connect(split_, &QSplitter::splitterMoved, this, [this] {
    const QList<int> sizes = split_->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // A zero total is skipped, which avoids dividing by zero.
    if (total > 0) splitOffset_ = static_cast<double>(sizes.value(0)) / total;
  });

  auto* mainLayout = new QVBoxLayout(this);
  mainLayout->addLayout(topBar);
  mainLayout->addWidget(separator(QFrame::HLine));
  mainLayout->addWidget(split_, 1);
  mainLayout->addLayout(bottomBar);

  // Every way of closing the picker ends in its deletion, so each opening gets a new browser.
  connect(this, &QDialog::finished, this, &QObject::deleteLater);
}

// The split keeps its share of the width as the dialog changes size.
void RecipeBrowser::applySplitOffset() {
  // Returns early when there is no splitter or no width to share.
  if (split_ == nullptr) return;
  const int total = split_->width() - split_->handleWidth();
  if (total <= 0) return;
  // With a width of 1005, a handle of 5 and a share of 0.35, the total is 1000, giving a left pane
  // of 350 and a right pane of 650.
  const int leftWidth = static_cast<int>(total * splitOffset_);
  split_->setSizes({leftWidth, total - leftWidth});
}

void RecipeBrowser::showPreview(const QString& text) {
  previewGrid_->setPlainText(text);
  // Each new preview starts scrolled to its top-left corner.
  previewGrid_->verticalScrollBar()->setValue(0);
  previewGrid_->horizontalScrollBar()->setValue(0);
}

void RecipeBrowser::setActionsEnabled(bool on) {
  btnApply_->setEnabled(on);
  btnDryRun_->setEnabled(on);
}

void RecipeBrowser::selectRecipe(const RecipeItem& r) {
  selectedRecipe_ = r;
  titleLabel_->setText(qs(r.Name));
  categoryBadge_->setText(QStringLiteral("Category: ") + qs(r.Category));
  descLabel_->setText(qs(r.Description));
  // The description label is hidden when the recipe has none.
  descLabel_->setVisible(!r.Description.empty());
  if (r.Profiles.empty()) {
    profilesLabel_->hide();
  } else {
    QStringList names;
    for (const auto& p : r.Profiles) names << qs(p);
    // Joins the profiles with commas, for example "Supported distributions: a, b".
    profilesLabel_->setText(QStringLiteral("Supported distributions: ") + names.join(QStringLiteral(", ")));
    profilesLabel_->show();
  }
  pathLabel_->setText(QStringLiteral("File: ") + qs(r.RelPath));
  // Makes the layout ask heightForWidth again for the new path text.
  pathLabel_->updateGeometry();
  // Read as the scan reads it: the file may have been swapped for a link since.
  auto content = kettrin::ReadRecipeFile(r.Path);
  // When reading fails, the preview shows the error as a commented line, and the actions are still
  // enabled.
  showPreview(content ? qs(*content) : QStringLiteral("# Error reading file: ") + qs(content.error().Message()));
  setActionsEnabled(true);
  statusLabel_->setText(QStringLiteral("Ready: ") + qs(r.Name));
}

// Clears the selected recipe and turns the actions off, then shows a commented text tree of the
// category's recipes.
void RecipeBrowser::selectCategory(const std::string& catName, size_t count,
                                   const std::vector<RecipeItem>& groupRecipes) {
  selectedRecipe_.reset();
  setActionsEnabled(false);
  titleLabel_->setText(QStringLiteral("Category: ") + qs(catName) + QStringLiteral("/"));
  categoryBadge_->setText(QStringLiteral("%1 recipes available in this category").arg(count));
  descLabel_->setText(QStringLiteral("Select an individual recipe to view its definition and cook it."));
  descLabel_->show();
  profilesLabel_->hide();
  pathLabel_->setText(QString());

  std::string summary = "# Category: " + catName + "/\n# Recipes found: " + std::to_string(count) + "\n#\n";
  for (size_t i = 0; i < groupRecipes.size(); ++i) {
    const RecipeItem& r = groupRecipes[i];
    // The last recipe gets "└── " and the others get "├── ". For recipes a and b, a is drawn with
    // ├── and b with └──.
    summary += "#   " + std::string(i + 1 == groupRecipes.size() ? "└── " : "├── ") + r.Name + "\n";
    if (!r.Description.empty()) summary += "#       (" + r.Description + ")\n";
  }
  summary += "#\n# Select a recipe from the tree on the left to preview and cook.\n";
  showPreview(qs(summary));
  statusLabel_->setText(QStringLiteral("Category selected: ") + qs(catName));
}

void RecipeBrowser::onRecipeTreeSelected(const std::string& uid) {
  if (uid.starts_with(kCategoryPrefix)) {
    const std::string name = uid.substr(std::string_view(kCategoryPrefix).size());
    auto children = catChildren_.find(uid);
    const size_t count = children == catChildren_.end() ? 0 : children->second.size();
    // The count comes from catChildren_ and the items from catMap_. operator[] adds an empty list
    // for a name it does not hold.
    selectCategory(name, count, catMap_[name]);
  } else if (uid.starts_with("recipe:")) {
    // Recipe IDs missing from recipeMap_, and the root's empty ID, which matches neither prefix,
    // change nothing.
    if (auto it = recipeMap_.find(uid); it != recipeMap_.end()) selectRecipe(RecipeItem(it->second));
  }
}

void RecipeBrowser::applyRecipeFilter(const QString& query) {
  const QString q = query.toLower().trimmed();
  // An empty or blank query shows the tree again. It leaves filtered_ and the selected recipe as
  // they were.
  if (q.isEmpty()) {
    leftContent_->setCurrentWidget(tree_);
    return;
  }
  filtered_.clear();
  for (size_t i = 0; i < recipes_.size(); ++i) {
    const auto& keys = searchKeys_[i];
    // A substring match on the lower-cased name, category or description: "NGI" becomes "ngi" and
    // matches the name "nginx".
    if (keys[0].contains(q) || keys[1].contains(q) || keys[2].contains(q)) filtered_.push_back(recipes_[i]);
  }
  // The model is reset after filtered_ is rebuilt and before the list is shown.
  listModel_->refresh();
  leftContent_->setCurrentWidget(filteredList_);
}

void RecipeBrowser::cookSelectedRecipe() {
  if (!selectedRecipe_) return;
  // Copies the recipe and inputs before closing the picker. Everything after reject() uses only
  // these copies.
  const RecipeItem r = *selectedRecipe_;
  const Inputs in = in_;
  reject();
  const std::string name = platform::QuoteText(r.Name);
  // runCommand gets the tool path with the arguments "cook" and the recipe file, plus the question
  // and success texts built here.
  in.runCommand("Cook: " + r.Name, in.kettrinPath, {"cook", r.Path},
                "Cook recipe " + name + " (" + r.Category + ")?\n\nFile: " + r.Path +
                    "\n\nThis will install packages and configure the system according to the recipe.",
                "Recipe " + name + " cooked successfully.");
}

void RecipeBrowser::dryRunSelectedRecipe() {
  if (!selectedRecipe_) return;
  const RecipeItem r = *selectedRecipe_;
  const Inputs in = in_;
  reject();
  // Logs the command line before the task starts, so the log shows it even when no thread can be
  // started.
  in.appendLog("$ kettrin cook --dry-run " + r.Path + "\n\n");
  // Posts to the main window, not to this dialog, which is closing. If that window is gone, the
  // results are dropped.
  GuiPoster post(in.parent);
  auto work = [post, in, r] {
    // As root, the tool runs as the user whose recipe it previews.
    auto as = system::UnelevatedAs();
    // When UnelevatedAs fails, its error becomes the run's failure and the tool is never started.
    // stdin is empty and stderr is merged into the piped stdout.
    auto run = as ? platform::RunCollect({.path = in.kettrinPath,
                                          .args = {"cook", "--dry-run", r.Path},
                                          .in = platform::Stdio::Null,
                                          .out = platform::Stdio::Pipe,
                                          .err = platform::Stdio::Stdout,
                                          .runAs = *as})
                  : platform::Result<platform::Output>(platform::Fail(as.error()));
    // Output is empty when the run failed. failed holds either the exit status or the start error,
    // and is set only on failure.
    std::string output = run ? run->out : std::string();
    platform::Status failed = run ? run->exit : platform::Status(run.error());
    // The log and the message box are handled on the GUI thread, with the copies captured here.
    post([in, r, output = std::move(output), failed] {
      in.appendLog(output + "\n");
      if (failed) {
        showError(in.parent, qs(platform::Error::Wrap("dry-run failed", *failed).Message()));
        return;
      }
      showInfo(in.parent, QStringLiteral("Dry-Run Completed"),
               qs("Dry-run preview for " + platform::QuoteText(r.Name) +
                  " completed successfully.\nInspect the Operation log in the main window for details."));
    });
  };
  // When no thread starts, the work has not run. The logged command line is closed with a newline
  // and an error is shown.
  if (!startBackgroundTask(std::move(work))) {
    in.appendLog("\n");
    showError(in.parent, QStringLiteral("dry-run failed: cannot start a background thread"));
  }
}

// Turns the actions off and downloads into kettrinRoot on a background thread. On success the
// picker is replaced by a fresh one.
void RecipeBrowser::refreshRecipes() {
  // Never two downloads into one recipe root: this one is refused at once.
  auto lock = kettrin::DownloadLock::TryAcquire(in_.kettrinRoot);
  // Only the "already running" error is reported in the status line. Any other lock error is
  // handled by done as a failure.
  if (!lock && lock.error().Is(kettrin::ErrDownloadRunning)) {
    statusLabel_->setText(QStringLiteral("A recipe download is already running; try Update Recipes again when it has finished."));
    return;
  }
  setActionsEnabled(false);
  statusLabel_->setText(QStringLiteral("Updating ~/.kettrin recipes repository…"));

  // done can run after this picker is deleted, so it reaches the picker only through the QPointer
  // and uses the main window for messages.
  QPointer<RecipeBrowser> self(this);
  const Inputs in = in_;
  auto done = [self, in](const platform::Status& err) {
    if (err) {
      showError(in.parent, qs(platform::Error::Wrap("update failed", *err).Message()));
      if (self) self->statusLabel_->setText(QStringLiteral("Update failed."));
      return;
    }
    if (self) {
      self->statusLabel_->setText(QStringLiteral("Recipes updated successfully. Reopening picker…"));
      self->reject();
    }
    // Opening a new picker rescans the root, so the downloaded recipes show up.
    openBrowser(in);
  };
  if (!lock) {
    done(lock.error());
    return;
  }
  // The lock is moved into a shared optional so that the copyable work callable can carry it and
  // reset it.
  auto held = std::make_shared<std::optional<kettrin::DownloadLock>>(std::move(*lock));
  GuiPoster post(in.parent);
  auto work = [post, in, held, done] {
    platform::Status err = kettrin::DownloadKettrin(in.kettrinRoot, in.appendLog, **held);
    held->reset();  // released before the fresh browser can ask for it
    // done runs on the GUI thread, and only while the main window exists.
    post([done, err] { done(err); });
  };
  // If no thread starts, done runs at once with the error.
  if (!startBackgroundTask(std::move(work))) done(platform::Error("cannot start a background thread"));
}

// Takes the main window's size minus pickerWindowMargin in each direction, but never less than
// compactPickerSize.
QSize RecipeBrowser::calcMax() const {
  QWidget* window = in_.parent ? in_.parent->window() : nullptr;
  // Without a parent window, the compact size is also the maximised size.
  if (window == nullptr) return compactPickerSize;
  const QSize canvas = window->size();
  return {std::max(canvas.width() - pickerWindowMargin, compactPickerSize.width()),
          std::max(canvas.height() - pickerWindowMargin, compactPickerSize.height())};
}

// The size is set before the first show. The tree is expanded after it, so every category is open
// when the picker appears.
void RecipeBrowser::open() {
  setMaximized();
  QDialog::open();
  tree_->expandAll();
}

void RecipeBrowser::setCompact() { setSize(compactPickerSize, false); }

void RecipeBrowser::setMaximized() { setSize(calcMax(), true); }

// The maximise button offers the other size.
void RecipeBrowser::setSize(QSize size, bool maximised) {
  resize(size);
  const QString name = maximised ? QStringLiteral("Restore") : QStringLiteral("Maximise");
  btnMax_->setIcon(maximised ? themeIcon("view-restore", QStyle::SP_TitleBarNormalButton)
                             : themeIcon("window-maximize", QStyle::SP_TitleBarMaxButton));
  btnMax_->setAccessibleName(name);
  btnMax_->setToolTip(name);
  isMaximized_ = maximised;
}

// Does nothing once the main window is gone. Recipes are searched in root/recipes and in root
// itself.
void openBrowser(const Inputs& in) {
  if (!in.parent) return;
  const std::string root = in.kettrinRoot;
  auto found = kettrin::FindRecipes({platform::JoinPath(root, "recipes"), root});
  if (!found) {
    showError(in.parent, qs(found.error().Message()));
    return;
  }
  std::vector<RecipeItem> recipes;
  recipes.reserve(found->size());
  for (RecipeItem& r : *found) {
    // Categories are lower-cased before comparison, so the exclusion ignores case.
    const std::string category = QString::fromStdString(r.Category).toLower().toStdString();
    bool excluded = false;
    for (const char* ex : excludedRecipeCategories) excluded = excluded || category == ex;
    if (!excluded) recipes.push_back(std::move(r));
  }
  // When every recipe was excluded, or none was found, an info box points to the download instead
  // of opening an empty picker.
  if (recipes.empty()) {
    showInfo(in.parent, QStringLiteral("No Recipes Found"),
             QStringLiteral("No recipes found in ") + qs(root) +
                 QStringLiteral(". Run Update Recipes or 'kettrin cook --pull' to download them."));
    return;
  }
  (new RecipeBrowser(in, std::move(recipes)))->open();
}

}  // namespace

// The public entry point. It bundles the arguments into Inputs, and each call opens a new picker.
void showCookDialog(QWidget* parent, const std::string& kettrinPath, const std::string& kettrinRoot,
                    RunCommandFn runCommand, AppendLogFn appendLog) {
  openBrowser({parent, kettrinPath, kettrinRoot, std::move(runCommand), std::move(appendLog)});
}

}  // namespace velmoras::ui

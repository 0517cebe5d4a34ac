// The page of registered files: the rows, choosing one for the crop view, removing.
#include "window/registered_list.h"

#include <algorithm>
#include <vector>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

#include "engine/file_registry.h"
#include "window/crop_picture_store.h"
#include "window/registered_files_model.h"

namespace velmora {
namespace {

// Names and folders are cut in the middle, where they differ least; the size line at its end.
class ElideRightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideRight;
    }
};

// Rows under its header that the list keeps in view however short the screen: the window's
// other blocks give up height first.
constexpr int kLeastRows = 6;

class RegisteredView : public QTreeView {
public:
    QSize minimumSizeHint() const override {
        QSize least = QTreeView::minimumSizeHint();
        // The columns are wider than a narrow window: room for the horizontal bar too.
        least.setHeight(header()->sizeHint().height() + kLeastRows * row_height() +
                        horizontalScrollBar()->sizeHint().height() + 2 * frameWidth());
        return least;
    }

protected:
    void rowsInserted(const QModelIndex& parent, int start, int end) override {
        QTreeView::rowsInserted(parent, start, end);
        if (start == 0) updateGeometry();  // the first rows tell the rows' real height
    }

private:
    // The rows' height (uniform): the first row's, or before there is one, one line of text
    // as the style lays out an item.
    int row_height() const {
        if (model() && model()->rowCount() > 0) return sizeHintForRow(0);
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.features |= QStyleOptionViewItem::HasDisplay;
        option.text = QStringLiteral("0");
        return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).height();
    }
};

QPushButton* make_button(const char* text, const char* name) {
    auto* button = new QPushButton(QString::fromUtf8(text));
    button->setObjectName(name);
    return button;
}

bool ask_before_removing_all(QWidget* parent, int count) {
    const QString question =
        QString::fromUtf8("登録済みの %1 枚をすべて登録から外しますか？\n画像ファイルそのものは消えません。").arg(count);
    return QMessageBox::question(parent, QString::fromUtf8("すべて削除"), question,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace

RegisteredList::RegisteredList(FileRegistry& registry, CropPictureStore& pictures, QWidget* parent)
    : QWidget(parent), _registry(registry), _pictures(pictures), _model(new RegisteredFilesModel(registry, this)) {
    setObjectName("registered_list");
    confirm_remove_all = [this](int count) { return ask_before_removing_all(this, count); };

    _view = new RegisteredView;
    _view->setObjectName("registered_view");
    _view->setModel(_model);
    _view->setRootIsDecorated(false);
    _view->setUniformRowHeights(true);  // thousands of rows laid out without asking each
    _view->setAllColumnsShowFocus(true);
    _view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setTextElideMode(Qt::ElideMiddle);
    _view->setItemDelegateForColumn(RegisteredFilesModel::Cut, new ElideRightDelegate(_view));
    const int digit = _view->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    _view->header()->resizeSection(RegisteredFilesModel::Name, 22 * digit);
    _view->header()->resizeSection(RegisteredFilesModel::Folder, 18 * digit);
    _view->header()->setStretchLastSection(true);
    _view->installEventFilter(this);

    _state = new QLabel;
    _state->setObjectName("registered_state");
    // Long texts must not widen the window: the label takes what is left.
    _state->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _remove = make_button("削除", "remove_button");
    _remove_all = make_button("すべて削除", "remove_all_button");
    connect(_remove, &QPushButton::clicked, this, [this] { remove_chosen(); });
    connect(_remove_all, &QPushButton::clicked, this, [this] { remove_all(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_state, 1);
    buttons->addWidget(_remove);
    buttons->addWidget(_remove_all);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    layout->addWidget(_view, 1);
    layout->addLayout(buttons);

    connect(_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { chosen_changed(); });
    connect(_view->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { chosen_changed(); });
    // A new registration puts its own picture into the crop view: no row claims it any more.
    connect(_model, &QAbstractItemModel::rowsInserted, this, [this] {
        _view->clearSelection();
        _shown_id = 0;
    });
    connect(_model, &RegisteredFilesModel::count_changed, this, [this](int count) {
        show_state();
        emit count_changed(count);
    });
    show_state();
}

QString RegisteredList::title(int count) { return QString::fromUtf8("登録済み（%1 枚）").arg(count); }

void RegisteredList::batch_started(std::uint64_t last_id) {
    _locked = true;
    _model->batch_started(last_id);
    show_state();
}

void RegisteredList::batch_ended() {
    _locked = false;
    _model->batch_ended();
    show_state();
}

void RegisteredList::cut_line_shown(const std::string& path, const QString& line) { _model->set_cut_line(path, line); }

void RegisteredList::measure_with(const CropOptions& options) {
    if (options == _options) return;
    _options = options;
    _model->forget_cut_lines();
}

void RegisteredList::chosen_changed() {
    show_state();
    const QModelIndex current = _view->currentIndex();
    if (!current.isValid() || !_view->selectionModel()->isRowSelected(current.row())) return;
    const std::uint64_t id = _model->id_at(current.row());
    if (id == _shown_id) return;
    _shown_id = id;
    _pictures.load(_model->path_at(current.row()));
}

void RegisteredList::remove_chosen() {
    if (_locked) return;
    _model->catch_up();  // the rows chosen are rows of the list as it stands
    const QModelIndexList rows = _view->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    std::vector<std::uint64_t> ids;
    int first = _model->rowCount();
    for (const QModelIndex& index : rows) {
        ids.push_back(_model->id_at(index.row()));
        first = std::min(first, index.row());
    }
    _registry.remove(ids);
    _model->catch_up();
    // The row that took the first removed one's place is chosen next, so Delete can go on.
    if (_model->rowCount() > 0) choose_row(std::min(first, _model->rowCount() - 1));
}

void RegisteredList::choose_row(int row) {
    _view->selectionModel()->setCurrentIndex(_model->index(row, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void RegisteredList::remove_all() {
    _model->catch_up();  // the count asked about is the list's as it stands
    const int count = _model->rowCount();
    if (_locked || count == 0) return;
    if (confirm_remove_all && !confirm_remove_all(count)) return;
    _registry.clear();
    _model->catch_up();
}

bool RegisteredList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _view && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        remove_chosen();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void RegisteredList::show_state() {
    const bool has_rows = _model->rowCount() > 0;
    _remove->setEnabled(!_locked && _view->selectionModel()->hasSelection());
    _remove_all->setEnabled(!_locked && has_rows);
    if (_locked)
        _state->setText(QString::fromUtf8("▶ の %1 枚を処理中: 終わるまで削除できません").arg(_model->taken_count()));
    else if (has_rows)
        _state->setText(QString::fromUtf8("選んだ画像の切り抜きをプレビュー欄に表示します"));
    else
        _state->setText(QString::fromUtf8("登録された画像はありません"));
}

}  // namespace velmora

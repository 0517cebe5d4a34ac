// The main window: registration, save mode, batch start, log and preview.
#include "window/ui.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include "engine/codecs/codecs.h"
#include "engine/file_names.h"
#include "engine/platform/files.h"
#include "engine/processor.h"
#include "window/crop_view.h"
#include "window/display_text.h"
#include "window/progress_row.h"
#include "window/registered_files_model.h"
#include "window/registered_list.h"
#include "window/screen_fit.h"
#include "window/settings_window.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

constexpr int kPreviewSize = 200;
// The smallest side the preview's pictures shrink to on a short screen.
constexpr int kSmallestPreview = kPreviewSize * 2 / 5;
// The log's height when the screen is short; it takes every pixel the window has beyond that.
constexpr int kSmallestLogLines = 4;
constexpr QSize kStartSize(520, 800);
constexpr int kSideMargin = 10;
const char* const kImageFilter = "Images (*.jpg *.jpeg *.png *.gif *.webp)";

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Chooser paths in the file system's own encoding, as the engine opens them.
// Qt's choosers and drops give '/' everywhere; the log shows the platform's own separators.
std::string to_path(const QString& path) {
    return QFile::encodeName(QDir::toNativeSeparators(path)).toStdString();
}

// "https://…", "ftp://…": a scheme of two characters or more, so that "C:\x" is a path.
bool names_a_web_address(const std::string& text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon < 2) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

bool has_preview_name(const std::string& name) {
    return has_extension(name, {".jpg", ".jpeg", ".png", ".gif", ".webp"});
}

// A button `lines` text lines high, optionally `chars` characters wide.
QPushButton* make_button(const char* text, const char* name, int lines, int chars = 0) {
    auto* button = new QPushButton(QString::fromUtf8(text));
    button->setObjectName(name);
    const QFontMetrics metrics = button->fontMetrics();
    button->setFixedHeight(metrics.lineSpacing() * lines + 12);
    if (chars > 0) button->setFixedWidth(metrics.horizontalAdvance(QLatin1Char('0')) * chars + 16);
    return button;
}

QGroupBox* make_group(const char* title, const char* name) {
    auto* group = new QGroupBox(QString::fromUtf8(title));
    group->setObjectName(name);
    return group;
}

// Tighter than the style's default, so the blocks fit the window's initial height.
template <class BoxLayout>
BoxLayout* make_group_layout(QGroupBox* group) {
    auto* layout = new BoxLayout(group);
    layout->setContentsMargins(8, 2, 8, 6);
    layout->setSpacing(2);
    return layout;
}

QLabel* make_status_label(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// The preview's picture at full scale where the label has room for it, scaled down (aspect
// kept) where a short screen leaves less: the blocks below the preview stay on the screen.
// It asks for the full picture's room from the start, so the first preview shifts nothing.
class PreviewLabel : public QLabel {
public:
    QSize sizeHint() const override { return QSize(kPreviewSize, kPreviewSize).grownBy(contentsMargins()); }
    QSize minimumSizeHint() const override {
        return QSize(kSmallestPreview, kSmallestPreview).grownBy(contentsMargins());
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const QPixmap picture = pixmap();
        const QRect room = contentsRect();
        const bool fits = picture.width() <= room.width() && picture.height() <= room.height();
        if (picture.isNull() || fits) {
            QLabel::paintEvent(event);
            return;
        }
        QRect target(QPoint(), picture.size().scaled(room.size(), Qt::KeepAspectRatio));
        target.moveCenter(room.center());
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(target, picture);
    }
};

// A batch's processor with a save manager of its own, fixed at the folder set when the batch
// started: a folder registered while it runs counts from the next batch.
struct BatchRun {
    BatchRun(Settings& settings, const SaveManager::Folder& folder, LogSink& log)
        : saves(settings, folder), processor(settings, saves, log) {}
    SaveManager saves;
    Processor processor;
};

}  // namespace

AppUI::AppUI(Settings& settings_, QWidget* parent)
    : QWidget(parent), settings(settings_), _log_area(new QPlainTextEdit(this)), _log(*_log_area) {
    choose_files = [this] {
        std::vector<std::string> paths;
        const QStringList picked = QFileDialog::getOpenFileNames(
            this, QString(), QString(), QString::fromUtf8(kImageFilter));
        for (const QString& path : picked) paths.push_back(to_path(path));
        return paths;
    };
    choose_folder = [this]() -> std::optional<std::string> {
        const QString folder = QFileDialog::getExistingDirectory(this);
        if (folder.isEmpty()) return std::nullopt;
        return to_path(folder);
    };
    make_taskbar_progress = [this] { return taskbar_progress_for(static_cast<std::uintptr_t>(winId())); };

    setWindowTitle(QStringLiteral("Velmora"));
    setWindowIcon(QIcon(QStringLiteral(":/velmora/velmora.png")));  // the installed icon's twin
    setAcceptDrops(true);
    resize(kStartSize);  // until the first show fits it to the screen
    build_ui();
    if (!settings.load_problem().empty()) _log.append("[設定] " + settings.load_problem());
}

AppUI::~AppUI() {
    stop_batch();
    for (CropView* view : findChildren<CropView*>()) delete view;  // before what they measure with
    delete _registered_list;  // it follows the registry, which goes before the widgets
}

void AppUI::cancel_batch() {
    if (_processor && _batch_running) {
        _processor->request_stop();
        _progress->cancelled();
    }
    _progress->cancel_button()->setEnabled(false);  // a second press would change nothing
}

void AppUI::stop_batch() {
    cancel_batch();
    if (_batch_thread.joinable()) _batch_thread.join();
}

int AppUI::run() {
    show();
    return QApplication::exec();
}

// --- building the window ---

void AppUI::build_ui() {
    _contents = new QWidget;
    _contents->setObjectName("main_contents");
    auto* layout = new QVBoxLayout(_contents);
    layout->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    layout->setSpacing(0);
    struct Block {
        QWidget* widget;
        int vertical_margin;
        int stretch;
    };
    const Block blocks[] = {
        {build_load_block(), 10, 0},
        {build_save_mode_group(), 5, 0},
        {build_log_group(), 10, 1},  // the log takes the height the window gains
        {build_preview_group(), 5, 0},
        {build_status_group(), 5, 0},
        {build_bottom_block(), 10, 0},
    };
    // Neighbouring margins overlap (the larger one counts), which keeps 520 x 800 enough.
    // Where the window is shorter than the blocks want, the preview gives up height (the log
    // has its least already: its block's stretch hands it only what is left over).
    int margin_above = 0;
    for (const Block& block : blocks) {
        layout->addSpacing(std::max(margin_above, block.vertical_margin));
        layout->addWidget(block.widget, block.stretch);
        margin_above = block.vertical_margin;
    }
    layout->addSpacing(margin_above);
    _scroll_area = add_scrolling_contents(*this, _contents);
    update_status_labels();
}

void AppUI::showEvent(QShowEvent* event) {
    if (!_fitted_to_screen) {
        _fitted_to_screen = true;  // once: later shows keep what the user made of the window
        fit_to_screen();
        on_layout_change(*_contents, *this, [this] { fit_minimum_to_screen(); });
        // A frame put around the window later (X11): the size and place again, with it.
        on_frame_change(*this, [this] {
            fit_minimum_to_screen();
            resize(size().boundedTo(room_on_screen(*this)));
            place_inside_screen(*this, frameGeometry().center());
        });
    }
    QWidget::showEvent(event);
}

void AppUI::fit_to_screen() {
    fit_minimum_to_screen();
    const QSize room = room_on_screen(*this);
    const QSize least = _contents->minimumSizeHint();
    QSize size = kStartSize.expandedTo(least);
    // Blocks that scroll even at the screen's full height get the bar beside them.
    if (least.height() > room.height())
        size.setWidth(std::max(size.width(), least.width() + scroll_bar_width(*_scroll_area)));
    resize(size.boundedTo(room));
    place_inside_screen(*this, screen()->availableGeometry().center());
}

void AppUI::fit_minimum_to_screen() {
    // As small as the blocks allow, but never larger than the screen: there the blocks scroll.
    setMinimumSize(_contents->minimumSizeHint().boundedTo(room_on_screen(*this)));
}

QWidget* AppUI::build_load_block() {
    auto* block = new QWidget;
    block->setObjectName("load_block");
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    QPushButton* files_button = make_button("画像を読み込む", "load_files_button", 2);
    QPushButton* folder_button = make_button("フォルダを読み込む", "load_folder_button", 2);
    connect(files_button, &QPushButton::clicked, this, [this] { load_files(); });
    connect(folder_button, &QPushButton::clicked, this, [this] { load_folder(); });
    layout->addWidget(files_button);
    layout->addWidget(folder_button);
    return block;
}

QWidget* AppUI::build_save_mode_group() {
    QGroupBox* group = make_group("保存モード（登録時に固定）", "save_mode_group");
    auto* layout = make_group_layout<QHBoxLayout>(group);

    auto* choices = new QVBoxLayout;
    _desktop_radio = new QRadioButton(QString::fromUtf8("デスクトップの EDITED フォルダへ保存"));
    _desktop_radio->setObjectName("desktop_radio");
    _local_radio = new QRadioButton(QString::fromUtf8("元フォルダ内の EDITED フォルダへ保存"));
    _local_radio->setObjectName("local_radio");
    _save_mode_choice = new QButtonGroup(group);
    _save_mode_choice->addButton(_desktop_radio);
    _save_mode_choice->addButton(_local_radio);
    // clicked, not toggled: a click on the mode already chosen saves and logs again.
    connect(_desktop_radio, &QRadioButton::clicked, this, [this] { update_save_mode("desktop"); });
    connect(_local_radio, &QRadioButton::clicked, this, [this] { update_save_mode("local"); });
    choices->addWidget(_desktop_radio, 0, Qt::AlignLeft);
    choices->addWidget(_local_radio, 0, Qt::AlignLeft);
    layout->addLayout(choices, 1);

    QPushButton* start_button = make_button("処理開始", "start_button", 2, 12);
    connect(start_button, &QPushButton::clicked, this, [this] { start_processing(); });
    layout->addSpacing(10);
    layout->addWidget(start_button, 0, Qt::AlignVCenter);
    layout->addSpacing(10);

    select_initial_save_mode();
    return group;
}

void AppUI::select_initial_save_mode() {
    // Any other stored value selects neither button (and saves behave as "local").
    const std::string mode = settings.save_mode.text();
    if (mode == "desktop") _desktop_radio->setChecked(true);
    if (mode == "local") _local_radio->setChecked(true);
}

QWidget* AppUI::build_log_group() {
    // The log and the registered files share the block as two tabs, so the window does not
    // grow; the progress row under them stays in view whichever is shown.
    auto* block = new QWidget;
    block->setObjectName("log_block");
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _log_area->setObjectName("log");
    _log_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A document margin a little under the default pays for the tab bar's height.
    constexpr int kDocumentMargin = 2;
    _log_area->document()->setDocumentMargin(kDocumentMargin);
    const int frame = 2 * (_log_area->frameWidth() + kDocumentMargin);
    // 12 lines and more at the start size; fewer only where the screen is too short for that.
    _log_area->setMinimumHeight(_log_area->fontMetrics().lineSpacing() * kSmallestLogLines + frame);
    // Files dropped on the log go to the window, which registers them, not into the text.
    _log_area->setAcceptDrops(false);
    _registered_list = new RegisteredList(registry, _crop_pictures);
    _log_tabs = new QTabWidget;
    _log_tabs->setObjectName("log_tabs");
    _log_tabs->setDocumentMode(true);  // no frame of its own: the pages have theirs
    _log_tabs->addTab(_log_area, QString::fromUtf8("ログ"));
    _log_tabs->addTab(_registered_list, RegisteredList::title(_registered_list->model().rowCount()));
    connect(_registered_list, &RegisteredList::count_changed, this,
            [this](int count) { _log_tabs->setTabText(1, RegisteredList::title(count)); });
    layout->addWidget(_log_tabs, 1);
    _progress = new ProgressRow;
    _progress->show_in_step_with(_log.turns());
    connect(_progress->cancel_button(), &QPushButton::clicked, this, [this] { cancel_batch(); });
    layout->addWidget(_progress);
    return block;
}

QWidget* AppUI::build_preview_group() {
    QGroupBox* group = make_group("プレビュー", "preview_group");
    auto* layout = make_group_layout<QVBoxLayout>(group);
    _preview_label = new PreviewLabel;
    _preview_label->setObjectName("preview_label");
    _preview_label->setContentsMargins(10, 10, 10, 10);
    _preview_label->setAlignment(Qt::AlignCenter);
    _crop_view = new CropView(_crop_pictures, _crop_processor, QString());
    _crop_view->allow_shrinking(kSmallestPreview);
    connect(_crop_view, &CropView::line_shown, _registered_list, &RegisteredList::cut_line_shown);
    auto* row = new QHBoxLayout;
    row->addWidget(_preview_label, 1);
    row->addWidget(_crop_view, 1);  // what a batch would cut, beside the corner at full scale
    layout->addLayout(row);
    return group;
}

QWidget* AppUI::build_status_group() {
    QGroupBox* group = make_group("現在の設定", "status_group");
    auto* layout = make_group_layout<QVBoxLayout>(group);
    _label_quality = make_status_label("label_quality");
    _label_thresh = make_status_label("label_thresh");
    _label_format = make_status_label("label_format");
    for (QLabel* label : {_label_quality, _label_thresh, _label_format})
        layout->addWidget(label, 0, Qt::AlignLeft);
    return group;
}

QWidget* AppUI::build_bottom_block() {
    auto* block = new QWidget;
    block->setObjectName("bottom_block");
    auto* layout = new QHBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* settings_button = new QPushButton(QString::fromUtf8("設定"));
    settings_button->setObjectName("settings_button");
    auto* close_button = new QPushButton(QString::fromUtf8("閉じる"));
    close_button->setObjectName("close_button");
    connect(settings_button, &QPushButton::clicked, this, [this] { open_settings(); });
    // Closing the last main window ends the event loop, as the window's own close control does.
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(settings_button);
    layout->addStretch(1);
    layout->addWidget(close_button);
    return block;
}

// --- actions ---

void AppUI::load_files() { register_files(choose_files()); }

void AppUI::register_files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        registry.add_file(path);
        _log.append("登録: " + path);
    }
    preview_last_openable(paths);
}

void AppUI::preview_last_openable(const std::vector<std::string>& paths) {
    // Only the last picture that opens stays on screen, so earlier ones need no decoding.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        Image img;
        try {
            img = read_image_file(*it);
        } catch (const std::exception&) {
            continue;  // silently: the batch reports the file when it reaches it
        }
        update_preview(img);
        _crop_pictures.load(*it);
        return;
    }
    if (!paths.empty()) _crop_pictures.clear();  // nothing picked: the view stays as it was
}

void AppUI::load_folder() {
    const std::optional<std::string> folder = choose_folder();
    if (folder) register_folder(*folder);
}

void AppUI::register_folder(const std::string& folder) {
    std::size_t added = 0;
    try {
        added = registry.add_folder(folder);
    } catch (const std::exception& e) {
        _log.append(std::string("[エラー] ") + e.what());
        return;
    }
    _log.append("フォルダ登録: " + folder);
    // A folder gives its JPEG files only: say so where that leaves nothing registered.
    if (added == 0)
        _log.append("[フォルダ登録] JPEG ファイルが見つかりませんでした"
                    "（JPEG 以外の形式は「画像を読み込む」かドロップで登録できます）");
    save_manager.set_folder(folder);
    preview_first_in_folder(folder);
}

void AppUI::register_dropped(const QList<QUrl>& urls) {
    std::vector<Arrival> arrivals;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            arrivals.push_back({Arrival::Kind::Refused, url.toDisplayString().toStdString()});
            continue;
        }
        const std::string path = to_path(url.toLocalFile());
        std::error_code not_a_folder;
        const bool folder = fs::is_directory(utf8_path(path), not_a_folder);
        arrivals.push_back({folder ? Arrival::Kind::Folder : Arrival::Kind::File, path});
    }
    register_arrivals(arrivals);
}

void AppUI::register_arguments(const std::vector<std::string>& arguments) {
    std::vector<Arrival> arrivals;
    for (const std::string& argument : arguments) arrivals.push_back(arrival_at(argument));
    register_arrivals(arrivals);
}

AppUI::Arrival AppUI::arrival_at(const std::string& path) {
    // A file manager passes existing paths only; a typed one that names nothing is told at
    // once rather than failing when a batch reaches it.
    std::error_code unknown;
    const fs::file_status status = fs::status(utf8_path(path), unknown);
    if (fs::is_directory(status)) return {Arrival::Kind::Folder, path};
    if (fs::exists(status)) return {Arrival::Kind::File, path};
    return {names_a_web_address(path) ? Arrival::Kind::Refused : Arrival::Kind::Missing, path};
}

void AppUI::register_arrivals(const std::vector<Arrival>& arrivals) {
    std::vector<std::string> files;
    const auto register_pending_files = [&] {
        register_files(files);
        files.clear();
    };
    for (const Arrival& arrival : arrivals) {
        if (arrival.kind == Arrival::Kind::File) {
            files.push_back(arrival.text);
            continue;
        }
        register_pending_files();
        if (arrival.kind == Arrival::Kind::Folder) {
            register_folder(arrival.text);
        } else if (arrival.kind == Arrival::Kind::Missing) {
            _log.append("[起動] ファイルまたはフォルダが見つからないため登録しません: " + arrival.text);
        } else {
            _log.append("[ドロップ] ローカルのファイルではないため登録しません: " + arrival.text);
        }
    }
    register_pending_files();
}

void AppUI::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void AppUI::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void AppUI::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    register_dropped(event->mimeData()->urls());
}

void AppUI::preview_first_in_folder(const std::string& folder) {
    // By name in listing order, PNG, GIF and WebP included although they are not registered.
    try {
        for (const auto& entry : fs::directory_iterator(utf8_path(folder))) {
            if (!has_preview_name(entry.path().filename().string())) continue;
            update_preview(read_image_file(entry.path().string()));
            _crop_pictures.load(entry.path().string());
            return;
        }
    } catch (const std::exception& e) {
        _log.append(std::string("[プレビューエラー] ") + e.what());
        _crop_pictures.clear();
    }
}

void AppUI::update_preview(const Image& img) {
    try {
        // The top-left corner of the picture as viewers show it (turned by its orientation),
        // at full scale; crop() fills what lies outside a small image.
        const int orientation = img.display.orientation;
        const TrimBox corner = stored_box_of_displayed({0, 0, kPreviewSize, kPreviewSize},
                                                       img.width(), img.height(), orientation);
        const Image region = to_display_rgb(oriented_for_display(img.crop(corner), orientation));
        const QImage picture(region.row(0), region.width(), region.height(),
                             static_cast<qsizetype>(region.row_bytes()), QImage::Format_RGB888);
        // copy(): the QImage only borrows `region`'s pixels.
        _preview_label->setPixmap(QPixmap::fromImage(picture.copy()));
    } catch (const std::exception& e) {
        _log.append(std::string("[プレビューエラー] ") + e.what());
    }
}

void AppUI::start_processing() {
    if (_batch_running) {
        // Two batches over one list would process its files twice and drop later ones.
        _log.append("[並列処理] 処理中のため開始できません。前の処理が終わってから押してください。");
        return;
    }
    std::vector<RegisteredFile> taken = registry.entries();
    if (taken.empty()) {
        _log.append("処理するファイルがありません。");
        return;
    }
    if (_batch_thread.joinable()) _batch_thread.join();  // ended already: it cleared the flag
    _batch_running = true;
    if (!_taskbar && make_taskbar_progress) {
        _taskbar = make_taskbar_progress();
        _progress->set_taskbar(_taskbar.get());
    }
    _progress->begin(taken.size());
    _log_tabs->setCurrentWidget(_log_area);
    _registered_list->batch_started(taken.back().id);
    try {
        SaveManager::Folder folder = save_manager.folder();
        const auto run = std::make_shared<BatchRun>(settings, folder, _log);
        _processor = std::shared_ptr<Processor>(run, &run->processor);  // keeps its saves alive
        _batch_thread = std::thread(&AppUI::run_batch, this, _processor, std::move(taken),
                                    std::move(folder), batch_gate);
    } catch (const std::exception& e) {
        _batch_running = false;
        _progress->end();
        _registered_list->batch_ended();
        _log.append(std::string("[エラー] ") + e.what());
    }
}

void AppUI::run_batch(std::shared_ptr<Processor> processor, std::vector<RegisteredFile> taken,
                      SaveManager::Folder folder, std::function<void()> gate) {
    try {
        if (gate) gate();
        std::vector<std::string> files;
        files.reserve(taken.size());
        for (const RegisteredFile& entry : taken) files.push_back(entry.path);
        const BatchResult result = processor->process_batch(
            files, [progress = _progress](const FileReport& report) { progress->file_ended(report); });
        _log.append("処理が完了しましたよ。");
        keep_unstarted(taken, result, folder);
    } catch (const std::exception& e) {
        _log.append(std::string("[エラー] ") + e.what());
    } catch (...) {
        _log.append("[エラー] 不明なエラー");
    }
    // The batch's last lines and its end state reach the screen together, at once, after the
    // registered list has lost what the batch ended. A next batch may have started before this
    // arrives: its row and its lock are then left alone.
    QMetaObject::invokeMethod(_progress, [this, processor] {
        _log.flush();
        if (_processor != processor) return;
        _progress->end();
        _registered_list->batch_ended();
    }, Qt::QueuedConnection);
    _batch_running = false;  // the batch thread's last touch of this window
}

void AppUI::keep_unstarted(const std::vector<RegisteredFile>& taken, const BatchResult& result,
                           const SaveManager::Folder& folder) {
    std::vector<std::uint64_t> started;
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (result.outcomes[i] != FileOutcome::NotRun) started.push_back(taken[i].id);
    // The files left for the next start were registered under the current folder: keep it.
    if (started.size() == taken.size()) save_manager.reset_unless_registered_since(folder);
    // Only the entries this batch started: files registered meanwhile wait for the next one.
    registry.remove(started);
}

void AppUI::update_save_mode(const std::string& mode) {
    settings.save_mode = mode;
    try {
        settings.save();
    } catch (const std::exception& e) {
        report_save_failure(e);
        return;
    }
    _log.append("[設定] 保存モードを変更しました → " + mode);
}

void AppUI::report_save_failure(const std::exception& e) {
    // The new values stay in memory; the file keeps its old contents.
    _log.append(std::string("[設定] 保存できませんでした: ") + e.what());
}

void AppUI::update_status_labels() {
    _label_quality->setText(to_qstring("画像品質：" + display_text(settings.jpeg_quality.get())));
    _label_thresh->setText(to_qstring("背景しきい値：" + display_text(settings.bg_threshold.get())));
    _label_format->setText(QString::fromUtf8(settings.keeps_source_format()
                                                 ? "保存形式：元の形式を保つ（JPEG 以外は PNG）"
                                                 : "保存形式：JPEG"));
    const CropOptions options = crop_options_from(settings);
    _registered_list->measure_with(options);
    _crop_view->set_options(options);
}

SettingsWindow* AppUI::open_settings() {
    auto* window = new SettingsWindow(*this, *this, settings);  // deletes itself when closed
    update_status_labels();
    return window;
}

}  // namespace velmora

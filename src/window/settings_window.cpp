// The settings window.
#include "window/settings_window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QVBoxLayout>

#include "engine/processor.h"
#include "engine/settings.h"
#include "window/crop_view.h"
#include "window/display_text.h"
#include "window/screen_fit.h"

namespace velmora {
namespace {

struct Guidance {
    int upper;  // the row holds for values up to this one
    const char* mode;
    const char* use;
    const char* caution;
};

constexpr Guidance kGuidance[] = {
    {5, "シングルカラーモード（単色背景向け）", "用途：CG・単色フチの画像",
     "注意：単色でない場合はほとんど削れない可能性"},
    {20, "安全モード（写真・ロゴ向け）", "用途：写真・イラスト・ロゴ",
     "注意：薄い背景は削り残し／削り過ぎの可能性"},
    {50, "実用モード（スキャン画像向け）", "用途：スキャン画像、写真の余白除去",
     "注意：淡い色が削られる可能性"},
    {80, "しっかりモード（影が強い画像）", "用途：影が強い・ノイズが多い画像",
     "注意：淡い色の端が削られる可能性"},
    {100, "強力モード（汚れたスキャン向け）", "用途：汚れたスキャン画像",
     "注意：元画像が見切れる可能性"},
    {INT_MAX, "デストロイモード（危険）", "用途：特になし", "注意：ほぼ確実に元画像が見切れる"},
};

QString guidance_text(const Guidance& row) {
    return QString::fromUtf8(row.mode) + '\n' + QString::fromUtf8(row.use) + '\n' +
           QString::fromUtf8(row.caution);
}

QString threshold_guidance(int threshold) {
    return guidance_text(*std::find_if(std::begin(kGuidance), std::end(kGuidance),
                                       [threshold](const Guidance& g) { return threshold <= g.upper; }));
}

// Room for the widest guidance, so moving the slider never changes the window's size.
QSize widest_guidance(const QLabel& label) {
    QSize widest;
    for (const Guidance& row : kGuidance)
        widest = widest.expandedTo(label.fontMetrics().size(0, guidance_text(row)));
    return widest.grownBy(label.contentsMargins());
}

// The text read as a number and truncated towards zero ("2.7" -> 2); nullopt for no number.
std::optional<long long> whole_number_from_text(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(value));
}

// A stored value as a slider position; a value that is no number starts at `fallback`.
// The slider itself pins values outside its range to its ends.
int slider_start(const SettingValue& value, const char* key, int fallback) {
    try {
        return static_cast<int>(std::clamp<long long>(value.to_integer(key), INT_MIN, INT_MAX));
    } catch (const std::exception&) {
        return fallback;
    }
}

int char_width(const QWidget* widget, int chars) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
}

// A spin box from 1 to 16 whose text is whatever was typed: save() reads the text, so 2.7 or
// 40 must be enterable, which QSpinBox would refuse or clamp. The arrows step within 1..16.
class ThreadCountBox : public QAbstractSpinBox {
public:
    explicit ThreadCountBox(const QString& text) { lineEdit()->setText(text); }

    void stepBy(int steps) override {
        const long long current = whole_number_from_text(text()).value_or(kMin);
        lineEdit()->setText(QString::number(std::clamp<long long>(current + steps, kMin, kMax)));
    }

    // Width for `chars` characters plus the arrows.
    void set_width_in_chars(int chars) {
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        const QSize text(char_width(this, chars), fontMetrics().height());
        setFixedWidth(style()->sizeFromContents(QStyle::CT_SpinBox, &option, text, this).width());
    }

protected:
    StepEnabled stepEnabled() const override {
        const std::optional<long long> current = whole_number_from_text(text());
        if (!current) return StepUpEnabled | StepDownEnabled;
        StepEnabled enabled = StepNone;
        if (*current < kMax) enabled |= StepUpEnabled;
        if (*current > kMin) enabled |= StepDownEnabled;
        return enabled;
    }

private:
    static constexpr long long kMin = 1;
    static constexpr long long kMax = 16;
};

QGroupBox* make_group(const char* title, const char* name) {
    auto* group = new QGroupBox(QString::fromUtf8(title));
    group->setObjectName(name);
    return group;
}

// A horizontal slider with its current value shown beside it.
QSlider* add_slider_row(QVBoxLayout* layout, const char* name, int minimum, int maximum,
                        int start) {
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(name);
    slider->setRange(minimum, maximum);
    slider->setSingleStep(1);
    slider->setValue(start);
    auto* value = new QLabel(QString::number(slider->value()));
    value->setObjectName(QString::fromUtf8(name) + "_value");
    value->setMinimumWidth(char_width(value, 4));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QObject::connect(slider, &QSlider::valueChanged, value,
                     [value](int v) { value->setNum(v); });
    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 10, 0);
    row->addWidget(slider, 1);
    row->addWidget(value);
    layout->addLayout(row);
    return slider;
}

// A grid without margins, for a row of the detail group.
QGridLayout* compact_grid(QWidget* block) {
    auto* layout = new QGridLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setVerticalSpacing(2);
    return layout;
}

QSpinBox* make_count_box(const char* name, int maximum, int start) {
    auto* box = new QSpinBox;
    box->setObjectName(name);
    box->setRange(0, maximum);
    box->setValue(start);
    return box;
}

QCheckBox* make_check(const char* text, const char* name, bool checked) {
    auto* check = new QCheckBox(QString::fromUtf8(text));
    check->setObjectName(name);
    check->setChecked(checked);
    return check;
}

QPushButton* make_button(const char* text, const char* name) {
    auto* button = new QPushButton(QString::fromUtf8(text));
    button->setObjectName(name);
    button->setFixedWidth(char_width(button, 10) + 16);
    return button;
}

// Which settings.json 「OK」 writes: the user's own for an installed program, the working
// directory's otherwise; the caption, and the path on a line of its own. A path wider than
// `width` gives up its middle, so that it never widens the window; the tool tip holds it whole.
QLabel* make_settings_file_label(const Settings& settings, int width) {
    const QString file = QDir::toNativeSeparators(QString::fromStdString(settings.file_in_use()));
    auto* label = new QLabel;
    label->setObjectName("settings_file_label");
    label->setText(QString::fromUtf8("設定ファイル：\n") +
                   label->fontMetrics().elidedText(file, Qt::ElideMiddle, width));
    label->setToolTip(file);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

SettingsWindow::SettingsWindow(QWidget& parent, SettingsWindowHost& host, Settings& settings)
    : QWidget(&parent, Qt::Window), _parent(parent), _host(host), _settings(settings) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(" 設定 "));
    setScreen(parent.screen());  // sized for and placed on the main window's screen
    build_ui();
    show();  // sized to its contents by the first showEvent
}

void SettingsWindow::showEvent(QShowEvent* event) {
    if (!_fitted_to_screen) {
        _fitted_to_screen = true;
        fit_to_contents();
        place_inside_screen(*this, _parent.frameGeometry().center());  // over the main window
        on_layout_change(*_contents, *this, [this] {
            fit_to_contents();
            // Grown to the right (a longer line beside 「詳細設定」): back inside the screen.
            place_inside_screen(*this, frameGeometry().center());
        });
        // A frame put around the window later (X11): over the main window again, frame and all.
        on_frame_change(*this, [this] {
            fit_to_contents();
            place_inside_screen(*this, _parent.frameGeometry().center());
        });
    }
    QWidget::showEvent(event);
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Keys the focused control does not use arrive here, as they reach a dialog.
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::fit_to_contents() {
    QSize wanted = _contents->sizeHint().expandedTo(QSize(kPreferredWidth, 0));
    if (_contents->hasHeightForWidth()) wanted.setHeight(_contents->heightForWidth(wanted.width()));
    const QSize room = room_on_screen(*this);
    // Taller than the screen: the contents scroll, and the bar gets a width of its own, so
    // that nothing needs a horizontal one.
    if (wanted.height() > room.height()) wanted.rwidth() += scroll_bar_width(*_scroll_area);
    setFixedSize(wanted.boundedTo(room));
}

void SettingsWindow::build_ui() {
    _contents = new QWidget;
    _contents->setObjectName("settings_contents");
    auto* layout = new QVBoxLayout(_contents);
    layout->setContentsMargins(0, 10, 0, 10);
    layout->setSpacing(20);  // 10 below one group and 10 above the next
    for (QWidget* group : {build_threshold_group(), build_quality_group(), build_options_group()}) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(10, 0, 10, 0);
        row->addWidget(group);
        layout->addLayout(row);
    }
    layout->addWidget(build_buttons_block());  // no side margin: its buttons keep their own
    auto* row = new QHBoxLayout;  // the window's lower part: the options beside their view
    row->setContentsMargins(10, 0, 10, 0);
    // The settings file's name under the options, in the room the taller view leaves there.
    auto* options_column = new QVBoxLayout;
    QWidget* detail_group = build_detail_group();
    options_column->addWidget(detail_group);
    options_column->addWidget(make_settings_file_label(_settings, detail_group->sizeHint().width()));
    options_column->addStretch(1);
    row->addLayout(options_column);
    row->addWidget(build_crop_group(), 1, Qt::AlignTop);
    layout->addLayout(row);
    layout->addStretch(1);
    _scroll_area = add_scrolling_contents(*this, _contents);
    show_working_values_in_crop_view();
    connect(_thresh_slider, &QSlider::valueChanged, this, [this] { show_working_values_in_crop_view(); });
    const auto follow = [this] { show_working_values_in_crop_view(); };
    connect(_lossless_check, &QCheckBox::toggled, this, follow);
    connect(_margin_box, &QSpinBox::valueChanged, this, follow);
    connect(_speck_box, &QSpinBox::valueChanged, this, follow);
    connect(_corners_radio, &QRadioButton::toggled, this, follow);
    for (QCheckBox* check : _side_checks) connect(check, &QCheckBox::toggled, this, follow);
    connect(_same_box_check, &QCheckBox::toggled, this, follow);
    connect(_format_keep, &QRadioButton::toggled, this, follow);
}

QWidget* SettingsWindow::build_threshold_group() {
    QGroupBox* group = make_group("背景しきい値", "thresh_group");
    auto* layout = new QVBoxLayout(group);
    _thresh_slider = add_slider_row(layout, "thresh_slider", 0, 120,
                                    slider_start(_settings.bg_threshold, "bg_threshold", 30));
    thresh_label = new QLabel;
    thresh_label->setObjectName("thresh_label");
    thresh_label->setContentsMargins(0, 5, 0, 5);
    thresh_label->setMinimumSize(widest_guidance(*thresh_label));
    layout->addWidget(thresh_label);
    update_thresh_label(_thresh_slider->value());
    connect(_thresh_slider, &QSlider::valueChanged, this,
            [this](int value) { update_thresh_label(value); });
    return group;
}

QWidget* SettingsWindow::build_quality_group() {
    QGroupBox* group = make_group("JPEG品質（保存時）", "quality_group");
    auto* layout = new QVBoxLayout(group);
    _quality_slider = add_slider_row(layout, "quality_slider", 1, 100,
                                     slider_start(_settings.jpeg_quality, "jpeg_quality", 90));
    return group;
}

// JPEG as always, or each source's own kind where it is no JPEG (saved as PNG): one row of
// the options, so the window still fits a laptop's screen with its picture whole.
QLayout* SettingsWindow::build_format_row() {
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(QString::fromUtf8("出力形式："));
    label->setObjectName("format_label");
    _format_jpeg = new QRadioButton(QString::fromUtf8("JPEG"));
    _format_jpeg->setObjectName("format_jpeg_radio");
    _format_keep = new QRadioButton(QString::fromUtf8("元の形式を保つ（JPEG 以外は PNG）"));
    _format_keep->setObjectName("format_keep_radio");
    (_settings.keeps_source_format() ? _format_keep : _format_jpeg)->setChecked(true);
    row->addWidget(label);
    row->addWidget(_format_jpeg);
    row->addWidget(_format_keep);
    row->addStretch(1);
    return row;
}

QWidget* SettingsWindow::build_options_group() {
    QGroupBox* group = make_group("処理オプション", "options_group");
    auto* layout = new QVBoxLayout(group);
    _exif_check = new QCheckBox(QString::fromUtf8("不要メタデータ（Exif）を削除する"));
    _exif_check->setObjectName("exif_check");
    _exif_check->setChecked(_settings.remove_metadata.is_true());
    _lossless_check = new QCheckBox(QString::fromUtf8("JPEGロスレス処理を有効にする（画質劣化なし）"));
    _lossless_check->setObjectName("lossless_check");
    _lossless_check->setChecked(_settings.use_lossless.is_true());
    auto* thread_label = new QLabel(QString::fromUtf8("並列処理スレッド数（マルチコアCPUによる高速化）"));
    thread_label->setObjectName("thread_label");
    auto* thread_box =
        new ThreadCountBox(QString::fromStdString(display_text(_settings.thread_count.get())));
    thread_box->setObjectName("thread_box");
    thread_box->set_width_in_chars(5);
    _thread_box = thread_box;
    for (QWidget* widget : std::initializer_list<QWidget*>{_exif_check, _lossless_check,
                                                           thread_label, _thread_box})
        layout->addWidget(widget, 0, Qt::AlignLeft);
    layout->addLayout(build_format_row());
    return group;
}

QWidget* SettingsWindow::build_buttons_block() {
    auto* block = new QWidget;
    block->setObjectName("buttons_block");
    auto* layout = new QHBoxLayout(block);
    layout->setContentsMargins(20, 10, 20, 10);  // with the spacing: 20 above and below
    QPushButton* ok = make_button("OK", "ok_button");
    QPushButton* cancel = make_button("キャンセル", "cancel_button");
    connect(ok, &QPushButton::clicked, this, &SettingsWindow::save);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    layout->addWidget(ok);
    layout->addStretch(1);
    layout->addWidget(cancel);
    return block;
}

QWidget* SettingsWindow::build_crop_group() {
    QGroupBox* group = make_group("切り抜きプレビュー", "crop_group");
    auto* layout = new QVBoxLayout(group);
    _crop_view = new CropView(_host.crop_pictures(), _host.crop_processor(),
                              QString::fromUtf8("プレビューする画像がありません"));
    // On a screen too short for the whole window the picture gives up height first; only
    // below that do the contents scroll.
    _crop_view->allow_shrinking(CropView::kSide * 3 / 5);
    layout->addWidget(_crop_view);
    return group;
}

// Margin and specks as number fields, the background from the corners or a picked colour,
// the sides to trim and the common box, in a compact grid beside the crop view.
QWidget* SettingsWindow::build_detail_group() {
    QGroupBox* group = make_group("詳細設定", "detail_group");
    auto* grid = new QGridLayout(group);
    grid->setVerticalSpacing(4);
    const DetectionOptions stored = detection_options_from(_settings);  // as a batch reads them
    _margin_box = make_count_box("margin_box", 1'000'000, stored.margin);
    _speck_box = make_count_box("speck_box", kMaxSpeckSize, stored.speck_size);
    const auto label = [](const char* text) { return new QLabel(QString::fromUtf8(text)); };
    grid->addWidget(label("余白（px）"), 0, 0);
    grid->addWidget(_margin_box, 0, 1);
    grid->addWidget(label("ゴミ除去（px以下）"), 1, 0);
    grid->addWidget(_speck_box, 1, 1);
    grid->addWidget(label("背景"), 2, 0, Qt::AlignTop);
    grid->addWidget(build_background_row(stored.background), 2, 1);
    grid->addWidget(label("削る辺"), 3, 0, Qt::AlignTop);
    grid->addWidget(build_sides_row(stored.sides), 3, 1);
    _same_box_check = make_check("共通範囲で切り抜く", "same_box_check", _settings.same_box.is_true());
    _same_box_check->setToolTip(QString::fromUtf8(
        "同じサイズと向きの画像をすべて測ってから、その範囲を合わせた共通の範囲で切り抜きます"));
    grid->addWidget(_same_box_check, 4, 0, 1, 2);
    return group;
}

QWidget* SettingsWindow::build_background_row(const std::optional<RgbColor>& stored) {
    auto* block = new QWidget;
    QGridLayout* layout = compact_grid(block);
    _corners_radio = new QRadioButton(QString::fromUtf8("四隅から"));
    _corners_radio->setObjectName("corners_radio");
    _colour_radio = new QRadioButton(QString::fromUtf8("指定色"));
    _colour_radio->setObjectName("colour_radio");
    auto* choice = new QButtonGroup(block);
    choice->addButton(_corners_radio);
    choice->addButton(_colour_radio);
    _colour_button = new QPushButton;
    _colour_button->setObjectName("colour_button");
    if (stored) _background_colour = QColor(stored->r, stored->g, stored->b);
    (stored ? _colour_radio : _corners_radio)->setChecked(true);
    show_background_colour(_background_colour);
    connect(_colour_button, &QPushButton::clicked, this, [this] { pick_background_colour(); });
    layout->addWidget(_corners_radio, 0, 0, 1, 2);
    layout->addWidget(_colour_radio, 1, 0);
    layout->addWidget(_colour_button, 1, 1, Qt::AlignLeft);
    return block;
}

QWidget* SettingsWindow::build_sides_row(const TrimSides& sides) {
    auto* block = new QWidget;
    QGridLayout* layout = compact_grid(block);
    const std::pair<const char*, bool> rows[4] = {
        {"上", sides.top}, {"右", sides.right}, {"下", sides.bottom}, {"左", sides.left}};
    const char* names[4] = {"side_top_check", "side_right_check", "side_bottom_check", "side_left_check"};
    for (int i = 0; i < 4; ++i) {
        _side_checks[i] = make_check(rows[i].first, names[i], rows[i].second);
        layout->addWidget(_side_checks[i], i / 2, i % 2);
    }
    // The list holds one side at least: the last one checked cannot be unchecked.
    for (QCheckBox* check : _side_checks)
        connect(check, &QCheckBox::toggled, this, [this, check](bool on) {
            if (!on && std::none_of(std::begin(_side_checks), std::end(_side_checks),
                                    [](QCheckBox* c) { return c->isChecked(); }))
                check->setChecked(true);
        });
    return block;
}

std::optional<RgbColor> SettingsWindow::working_background() const {
    if (_corners_radio->isChecked()) return std::nullopt;
    return RgbColor{static_cast<std::uint8_t>(_background_colour.red()),
                    static_cast<std::uint8_t>(_background_colour.green()),
                    static_cast<std::uint8_t>(_background_colour.blue())};
}

void SettingsWindow::show_background_colour(const QColor& colour) {
    _colour_button->setStyleSheet("background-color: " + colour.name() + ";");
    _colour_button->setToolTip(colour.name());
}

void SettingsWindow::pick_background_colour() {
    auto* dialog = new QColorDialog(_background_colour, this);
    dialog->setObjectName("background_colour_dialog");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& colour) {
        _background_colour = colour;
        show_background_colour(colour);
        _colour_radio->setChecked(true);
        show_working_values_in_crop_view();
    });
    dialog->open();
}

void SettingsWindow::show_working_values_in_crop_view() {
    CropOptions options;
    options.detection.threshold = _thresh_slider->value();
    options.detection.margin = _margin_box->value();
    options.detection.speck_size = _speck_box->value();
    options.detection.background = working_background();
    options.detection.sides = {_side_checks[0]->isChecked(), _side_checks[1]->isChecked(),
                               _side_checks[2]->isChecked(), _side_checks[3]->isChecked()};
    options.lossless = _lossless_check->isChecked();
    options.same_box = _same_box_check->isChecked();
    options.keep_source_format = _format_keep->isChecked();
    _crop_view->set_options(options);
}

void SettingsWindow::update_thresh_label(int) {
    thresh_label->setText(threshold_guidance(_thresh_slider->value()));
}

void SettingsWindow::save() {
    _settings.bg_threshold = _thresh_slider->value();
    _settings.jpeg_quality = _quality_slider->value();
    _settings.remove_metadata = _exif_check->isChecked();
    _settings.use_lossless = _lossless_check->isChecked();
    _settings.margin = _margin_box->value();
    _settings.speck_size = _speck_box->value();
    _settings.background = background_text(working_background());
    _settings.same_box = _same_box_check->isChecked();
    const TrimSides sides{_side_checks[0]->isChecked(), _side_checks[1]->isChecked(),
                          _side_checks[2]->isChecked(), _side_checks[3]->isChecked()};
    _settings.trim_sides = trim_sides_text(sides);
    _settings.output_format = _format_keep->isChecked() ? "keep" : "jpeg";
    // No number: the window stays open and nothing is written; the values above stay applied.
    const std::optional<long long> threads = whole_number_from_text(_thread_box->text());
    if (!threads) return;
    _settings.thread_count = *threads;  // as typed: the batch bounds it by the processors
    try {
        _settings.save();
    } catch (const std::exception& e) {
        _host.report_save_failure(e);
        return;
    }
    _host.settings_saved();
    close();
}

}  // namespace velmora

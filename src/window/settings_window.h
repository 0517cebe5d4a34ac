// The settings window: threshold with its guidance, quality and the processing options.
#pragma once

#include <QWidget>

#include <optional>

#include <QColor>

#include "engine/trim_options.h"
#include "window/settings_window_host.h"

class QAbstractSpinBox;
class QCheckBox;
class QColorDialog;
class QLabel;
class QLayout;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSlider;
class QSpinBox;

namespace velmora {

class CropView;
class Settings;

// Edits threshold, quality, metadata removal, lossless crop and thread count. The widgets
// hold working copies taken when the window opens; Settings changes only on "OK".
// A non-modal child window of `parent` (the main window) that deletes itself when closed;
// it meets its owner through `host` only.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    // Builds the window and shows it over `parent`.
    SettingsWindow(QWidget& parent, SettingsWindowHost& host, Settings& settings);

    // Shows the guidance for the slider's current value; the argument is ignored.
    void update_thresh_label(int ignored);
    // The "OK" action.
    void save();

protected:
    // The first show sizes the window to its contents and places it over the main window.
    void showEvent(QShowEvent* event) override;
    // Esc is 「キャンセル」, as in a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Never narrower than this where the contents need less.
    static constexpr int kPreferredWidth = 420;

    // The size the contents ask for, bounded by the screen's available area (the contents
    // then scroll); not resizable beyond that. Runs again whenever the contents' layout changes.
    void fit_to_contents();
    void build_ui();
    QWidget* build_threshold_group();
    QWidget* build_quality_group();
    QWidget* build_options_group();
    QLayout* build_format_row();
    QWidget* build_buttons_block();
    QWidget* build_crop_group();
    QWidget* build_detail_group();
    QWidget* build_background_row(const std::optional<RgbColor>& stored);
    QWidget* build_sides_row(const TrimSides& sides);
    // The working background: nullopt for the corners.
    std::optional<RgbColor> working_background() const;
    void show_background_colour(const QColor& colour);
    // Opens Qt's colour dialog on the current colour; a colour picked there is the background.
    void pick_background_colour();
    // The crop view follows the working values, not Settings.
    void show_working_values_in_crop_view();

    QWidget& _parent;
    SettingsWindowHost& _host;
    Settings& _settings;

    QWidget* _contents = nullptr;
    QScrollArea* _scroll_area = nullptr;
    bool _fitted_to_screen = false;

    QSlider* _thresh_slider = nullptr;
    QSlider* _quality_slider = nullptr;
    QCheckBox* _exif_check = nullptr;
    QCheckBox* _lossless_check = nullptr;
    QAbstractSpinBox* _thread_box = nullptr;
    QRadioButton* _format_jpeg = nullptr;
    QRadioButton* _format_keep = nullptr;
    QLabel* thresh_label = nullptr;
    QSpinBox* _margin_box = nullptr;
    QSpinBox* _speck_box = nullptr;
    QRadioButton* _corners_radio = nullptr;
    QRadioButton* _colour_radio = nullptr;
    QPushButton* _colour_button = nullptr;
    QColor _background_colour{255, 255, 255};
    QCheckBox* _side_checks[4] = {};  // top, right, bottom, left
    QCheckBox* _same_box_check = nullptr;
    CropView* _crop_view = nullptr;
};

}  // namespace velmora

// The settings window: threshold with its guidance, quality and the processing options.
#pragma once

#include <QWidget>

class QAbstractSpinBox;
class QCheckBox;
class QLabel;
class QScrollArea;
class QSlider;

namespace velmora {

class AppUI;
class CropView;
class Settings;

// Edits threshold, quality, metadata removal, lossless crop and thread count. The widgets
// hold working copies taken when the window opens; Settings changes only on "OK".
// A non-modal child window of the main window that deletes itself when closed.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    // Builds the window and shows it.
    SettingsWindow(AppUI& parent_ui, Settings& settings);

    // Shows the guidance for the slider's current value; the argument is ignored.
    void update_thresh_label(int ignored);
    // The "OK" action.
    void save();

protected:
    // The first show sizes the window to its contents and places it over the main window.
    void showEvent(QShowEvent* event) override;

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
    QWidget* build_buttons_block();
    QWidget* build_crop_group();
    // The crop view follows the working values, not Settings.
    void show_working_values_in_crop_view();

    AppUI& _parent_ui;
    Settings& _settings;

    QWidget* _contents = nullptr;
    QScrollArea* _scroll_area = nullptr;
    bool _fitted_to_screen = false;

    QSlider* _thresh_slider = nullptr;
    QSlider* _quality_slider = nullptr;
    QCheckBox* _exif_check = nullptr;
    QCheckBox* _lossless_check = nullptr;
    QAbstractSpinBox* _thread_box = nullptr;
    QLabel* thresh_label = nullptr;
    CropView* _crop_view = nullptr;
};

}  // namespace velmora

// The main window (AppUI).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include "engine/file_registry.h"
#include "engine/image.h"
#include "engine/log_sink.h"
#include "engine/platform/taskbar.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "window/crop_picture_store.h"
#include "window/settings_window_host.h"
#include "window/window_log.h"

class QButtonGroup;
class QLabel;
class QUrl;
class QPlainTextEdit;
class QRadioButton;
class QScrollArea;
class QTabWidget;

namespace velmora {

class CropView;
class ProgressRow;
class RegisteredList;
class SettingsWindow;

// The main window: registers sources, chooses the save mode, runs batches in the background,
// shows the log, a preview and the current settings; the host of its settings windows.
class AppUI : public QWidget, public SettingsWindowHost {
    Q_OBJECT

public:
    explicit AppUI(Settings& settings, QWidget* parent = nullptr);
    // Stops a running batch (see stop_batch), which uses the registry, the save manager and
    // the log.
    ~AppUI() override;

    // Shows the window and runs the event loop until the window is closed.
    int run();

    void load_files();
    void load_folder();
    // Files as load_files registers picked ones.
    void register_files(const std::vector<std::string>& paths);
    // A folder as load_folder registers the chosen one.
    void register_folder(const std::string& folder);
    // Dropped URLs in their order: local folders as folders, other local paths as files,
    // anything else refused with a log line.
    void register_dropped(const QList<QUrl>& urls);
    // The paths given on the program's command line, at start, as if dropped in that order:
    // folders as folders, existing files as files; a path that names nothing gets a line
    // saying it was not found, a web address the drop's refusal line, and neither is
    // registered.
    void register_arguments(const std::vector<std::string>& arguments);
    void update_preview(const Image& img);
    void start_processing();
    void update_save_mode(const std::string& mode);
    void update_status_labels();
    SettingsWindow* open_settings();
    // The log line for a settings file that could not be written.
    void report_save_failure(const std::exception& e) override;
    // A settings window's "OK" saved: the status labels and the crop views follow.
    void settings_saved() override { update_status_labels(); }

    // The cancel button: the files in flight finish whole, no others start, and the batch
    // ends as usual, leaving the files it did not start registered.
    void cancel_batch();
    // Cancels and waits. Used when the window closes during a batch: nothing is left
    // half-written and nothing hangs.
    void stop_batch();

    LogSink& log() { return _log; }
    // The picture the crop views show (the last one previewed) and what measures it.
    CropPictureStore& crop_pictures() override { return _crop_pictures; }
    const Processor& crop_processor() const override { return _crop_processor; }
    bool batch_running() const { return _batch_running.load(); }
    // The page of registered files beside the log.
    RegisteredList& registered_list() { return *_registered_list; }

    Settings& settings;
    FileRegistry registry;
    SaveManager save_manager{settings};

    // The choosers, replaceable so that tests can drive the window without a dialog.
    // An empty list or nullopt means the user cancelled.
    std::function<std::vector<std::string>()> choose_files;
    std::function<std::optional<std::string>()> choose_folder;

    // The window's taskbar button progress, made when the first batch starts (the window
    // has its native handle then); replaceable so that tests can watch the calls.
    std::function<std::unique_ptr<TaskbarProgress>()> make_taskbar_progress;

    // Runs on the batch thread before the batch starts; empty in the program. Tests hold a
    // batch here to act while it runs.
    std::function<void()> batch_gate;

protected:
    // The first show sizes the window to fit its screen (see fit_to_screen).
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // One item that arrived by a drop or on the command line.
    struct Arrival {
        enum class Kind { File, Folder, Missing, Refused } kind;
        std::string text;  // the path, or what was refused as the user gave it
    };
    // Registers arrivals in their order; neighbouring files go together, so their preview
    // decodes only the last one that opens, as for files picked together.
    void register_arrivals(const std::vector<Arrival>& arrivals);
    static Arrival arrival_at(const std::string& path);

    void build_ui();
    // 520 x 800 where the screen's available area holds it with the frame, else the largest
    // size that fits, placed inside that area.
    void fit_to_screen();
    void fit_minimum_to_screen();
    QWidget* build_load_block();
    QWidget* build_save_mode_group();
    QWidget* build_log_group();
    QWidget* build_preview_group();
    QWidget* build_status_group();
    QWidget* build_bottom_block();
    void select_initial_save_mode();

    void preview_last_openable(const std::vector<std::string>& paths);
    void preview_first_in_folder(const std::string& folder);
    // `folder`: the save folder as it stood when the batch started, the one it saves under.
    void run_batch(std::shared_ptr<Processor> processor, std::vector<RegisteredFile> taken,
                   SaveManager::Folder folder, std::function<void()> gate);
    // On the batch thread, after a batch that ended: the list keeps what the batch did not
    // start, and the folder stays set while such files remain, or when a folder was
    // registered during the batch.
    void keep_unstarted(const std::vector<RegisteredFile>& taken, const BatchResult& result,
                        const SaveManager::Folder& folder);

    QWidget* _contents = nullptr;  // the blocks, inside a scroll area that fills the window
    QScrollArea* _scroll_area = nullptr;
    bool _fitted_to_screen = false;
    QPlainTextEdit* _log_area = nullptr;
    QTabWidget* _log_tabs = nullptr;
    RegisteredList* _registered_list = nullptr;
    ProgressRow* _progress = nullptr;
    WindowLog _log;
    QButtonGroup* _save_mode_choice = nullptr;
    QRadioButton* _desktop_radio = nullptr;
    QRadioButton* _local_radio = nullptr;
    QLabel* _preview_label = nullptr;
    CropView* _crop_view = nullptr;
    // For the crop views, here and in the settings windows. They measure on threads of their
    // own, so ~AppUI deletes them before these two go.
    Processor _crop_processor{settings, save_manager, _log};
    CropPictureStore _crop_pictures;
    QLabel* _label_quality = nullptr;
    QLabel* _label_thresh = nullptr;
    QLabel* _label_format = nullptr;

    std::unique_ptr<TaskbarProgress> _taskbar;
    std::thread _batch_thread;
    std::shared_ptr<Processor> _processor;  // the running batch's; touched on the UI thread only
    std::atomic<bool> _batch_running{false};
};

}  // namespace velmora

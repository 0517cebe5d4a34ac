// The main window's page of registered files: see them, show one's cut, remove them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <QWidget>

#include "window/crop_picture.h"

class QLabel;
class QPushButton;
class QTreeView;

namespace velmora {

class CropPictureStore;
class FileRegistry;
class RegisteredFilesModel;

// The registered files in registration order, one row a registration. Choosing a row loads
// its file into the crop views' store (decoded off the UI thread; the newest choice wins);
// 「削除」 and the Delete key take the chosen rows out of the registry, 「すべて削除」 empties it
// once confirmed. While a batch runs the rows it took are marked and nothing can be removed.
class RegisteredList : public QWidget {
    Q_OBJECT

public:
    // Both must outlive the list.
    RegisteredList(FileRegistry& registry, CropPictureStore& pictures, QWidget* parent = nullptr);

    RegisteredFilesModel& model() { return *_model; }
    QTreeView* view() const { return _view; }

    // The tab's title for `count` registrations.
    static QString title(int count);

    // The registrations up to `last_id` are the running batch's; the list is locked until
    // batch_ended().
    void batch_started(std::uint64_t last_id);
    void batch_ended();
    bool locked() const { return _locked; }

    // The crop view's line for a picture it shows.
    void cut_line_shown(const std::string& path, const QString& line);
    // The options the crop view measures with from now on.
    void measure_with(const CropOptions& options);

    void remove_chosen();
    void remove_all();

    // Asks before 「すべて削除」 empties the list of `count` files; true to go on. Replaceable
    // so that tests can answer without a dialog.
    std::function<bool(int count)> confirm_remove_all;

signals:
    void count_changed(int count);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void chosen_changed();
    void show_state();
    void choose_row(int row);

    FileRegistry& _registry;
    CropPictureStore& _pictures;
    RegisteredFilesModel* _model = nullptr;
    QTreeView* _view = nullptr;
    QLabel* _state = nullptr;
    QPushButton* _remove = nullptr;
    QPushButton* _remove_all = nullptr;
    bool _locked = false;
    std::uint64_t _shown_id = 0;  // the registration last sent to the crop view
    CropOptions _options;
};

}  // namespace velmora

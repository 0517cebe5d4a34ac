// The registered files as rows for a view: name, folder and the crop view's size line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QString>

#include "engine/file_registry.h"

namespace velmora {

// Mirrors a FileRegistry, one row a registration, in registration order. It follows every
// change of the registry through the registry's observer, from whichever thread it comes:
// changes are queued in the order made and applied on the model's thread in one go, at the
// next turn of its event loop or when catch_up() is called. Rows are made from the paths
// alone; nothing is opened or decoded. The registry must outlive the model.
class RegisteredFilesModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Name, Folder, Cut, ColumnCount };
    enum Role {
        PathRole = Qt::UserRole + 1,  // the registered path, as QString (UTF-8)
        TakenRole,                    // bool: the running batch took this registration
        RegistrationsRole,            // int: how often the path is registered
    };

    explicit RegisteredFilesModel(FileRegistry& registry, QObject* parent = nullptr);
    ~RegisteredFilesModel() override;

    // The model's thread: applies every registry change heard so far.
    void catch_up();

    std::uint64_t id_at(int row) const { return _rows[static_cast<std::size_t>(row)].id; }
    const std::string& path_at(int row) const { return _rows[static_cast<std::size_t>(row)].path; }
    // The row of that registration, or -1.
    int row_of(std::uint64_t id) const;

    // A batch took the registrations up to `last_id` (the list as it stood at its start).
    void batch_started(std::uint64_t last_id);
    void batch_ended();
    // How many rows the running batch took; 0 when none runs.
    int taken_count() const;

    // The line the crop view shows for `path`, kept for every registration of it.
    void set_cut_line(const std::string& path, const QString& line);
    // Lines measured with other options than the next ones are no longer true.
    void forget_cut_lines();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // After every change of the number of rows.
    void count_changed(int count);

private:
    struct Row {
        std::uint64_t id;
        std::string path;
        QString name;
        QString folder;  // with the platform's separators
    };

    void heard(const RegistryChange& change);  // any thread, with the registry locked
    void add_rows(const std::vector<RegisteredFile>& added);
    void remove_rows(const std::vector<std::uint64_t>& removed);
    void count_path(const std::string& path, int delta);
    QString name_text(const Row& row) const;
    QString tool_tip(const Row& row) const;
    void all_rows_changed();

    FileRegistry& _registry;
    std::mutex _mutex;  // guards _heard and _catch_up_posted
    std::vector<RegistryChange> _heard;
    bool _catch_up_posted = false;
    // The model's thread only.
    std::vector<Row> _rows;  // in id order, as the registry keeps them
    std::unordered_map<std::string, int> _registrations;
    int _duplicated_paths = 0;  // paths registered more than once
    std::unordered_map<std::string, QString> _cut_lines;
    std::uint64_t _batch_last_id = 0;  // 0: no batch runs
};

}  // namespace velmora

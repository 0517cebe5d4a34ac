// Rows of the registered files, following the registry's changes.
#include "window/registered_files_model.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QStyle>

namespace velmora {
namespace {

QString to_qstring(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The name and the folder of a path, by its text alone (no file is looked at). The folder
// keeps the platform's separators; a root keeps its own, so "/a.jpg" lies in "/".
std::pair<QString, QString> name_and_folder(const std::string& path) {
    const QString generic = QDir::fromNativeSeparators(to_qstring(path));
    const qsizetype slash = generic.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {generic, QString()};
    QString folder = generic.left(slash);
    if (folder.isEmpty() || folder.endsWith(QLatin1Char(':'))) folder += QLatin1Char('/');
    return {generic.mid(slash + 1), QDir::toNativeSeparators(folder)};
}

}  // namespace

RegisteredFilesModel::RegisteredFilesModel(FileRegistry& registry, QObject* parent)
    : QAbstractTableModel(parent), _registry(registry) {
    // The registry's present entries arrive as the first change, in order with later ones.
    _registry.set_observer([this](const RegistryChange& change) { heard(change); });
    catch_up();
}

RegisteredFilesModel::~RegisteredFilesModel() { _registry.set_observer({}); }

void RegisteredFilesModel::heard(const RegistryChange& change) {
    std::lock_guard lock(_mutex);
    _heard.push_back(change);
    if (std::exchange(_catch_up_posted, true)) return;  // one catch-up takes them all
    QMetaObject::invokeMethod(this, [this] { catch_up(); }, Qt::QueuedConnection);
}

void RegisteredFilesModel::catch_up() {
    std::vector<RegistryChange> changes;
    {
        std::lock_guard lock(_mutex);
        changes.swap(_heard);
        _catch_up_posted = false;
    }
    if (changes.empty()) return;
    const std::size_t count_before = _rows.size();
    const bool duplicates_before = _duplicated_paths > 0;
    for (const RegistryChange& change : changes) {
        add_rows(change.added);
        remove_rows(change.removed);
    }
    // A path registered once more changes the mark of its earlier rows too.
    if (duplicates_before || _duplicated_paths > 0) all_rows_changed();
    if (_rows.size() != count_before) emit count_changed(rowCount());
}

void RegisteredFilesModel::add_rows(const std::vector<RegisteredFile>& added) {
    if (added.empty()) return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
    _rows.reserve(_rows.size() + added.size());
    for (const RegisteredFile& entry : added) {
        auto [name, folder] = name_and_folder(entry.path);
        _rows.push_back({entry.id, entry.path, std::move(name), std::move(folder)});
        count_path(entry.path, +1);
    }
    endInsertRows();
}

void RegisteredFilesModel::remove_rows(const std::vector<std::uint64_t>& removed) {
    if (removed.empty() || _rows.empty()) return;
    std::vector<std::uint64_t> ids = removed;
    std::sort(ids.begin(), ids.end());
    const auto is_removed = [&](const Row& row) { return std::binary_search(ids.begin(), ids.end(), row.id); };
    if (ids.size() >= _rows.size() && std::all_of(_rows.begin(), _rows.end(), is_removed)) {
        beginResetModel();  // the list emptied: cheaper for the view than removing rows
        _rows.clear();
        _registrations.clear();
        _cut_lines.clear();
        _duplicated_paths = 0;
        endResetModel();
        return;
    }
    // Runs of neighbouring rows, from the end, so the rows ahead keep their numbers.
    for (int last = rowCount() - 1; last >= 0; --last) {
        if (!is_removed(_rows[static_cast<std::size_t>(last)])) continue;
        int first = last;
        while (first > 0 && is_removed(_rows[static_cast<std::size_t>(first - 1)])) --first;
        beginRemoveRows(QModelIndex(), first, last);
        for (int row = first; row <= last; ++row) count_path(_rows[static_cast<std::size_t>(row)].path, -1);
        _rows.erase(_rows.begin() + first, _rows.begin() + last + 1);
        endRemoveRows();
        last = first;
    }
}

void RegisteredFilesModel::count_path(const std::string& path, int delta) {
    const auto it = _registrations.try_emplace(path, 0).first;
    const bool was_duplicated = it->second > 1;
    it->second += delta;
    _duplicated_paths += int(it->second > 1) - int(was_duplicated);
    if (it->second > 0) return;
    _registrations.erase(it);
    _cut_lines.erase(path);
}

int RegisteredFilesModel::row_of(std::uint64_t id) const {
    const auto it = std::lower_bound(_rows.begin(), _rows.end(), id,
                                     [](const Row& row, std::uint64_t wanted) { return row.id < wanted; });
    return it != _rows.end() && it->id == id ? static_cast<int>(it - _rows.begin()) : -1;
}

void RegisteredFilesModel::batch_started(std::uint64_t last_id) {
    _batch_last_id = last_id;
    all_rows_changed();
}

void RegisteredFilesModel::batch_ended() {
    _batch_last_id = 0;
    all_rows_changed();
}

int RegisteredFilesModel::taken_count() const {
    const auto end = std::upper_bound(_rows.begin(), _rows.end(), _batch_last_id,
                                      [](std::uint64_t last, const Row& row) { return last < row.id; });
    return static_cast<int>(end - _rows.begin());
}

void RegisteredFilesModel::set_cut_line(const std::string& path, const QString& line) {
    if (!_registrations.contains(path)) return;  // a folder's preview that is not registered
    QString& kept = _cut_lines[path];
    if (kept == line) return;
    kept = line;
    for (int row = 0; row < rowCount(); ++row)
        if (path_at(row) == path) emit dataChanged(index(row, Cut), index(row, Cut));
}

void RegisteredFilesModel::forget_cut_lines() {
    if (_cut_lines.empty()) return;
    _cut_lines.clear();
    if (!_rows.empty()) emit dataChanged(index(0, Cut), index(rowCount() - 1, Cut));
}

void RegisteredFilesModel::all_rows_changed() {
    if (!_rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

int RegisteredFilesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int RegisteredFilesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant RegisteredFilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& row = _rows[static_cast<std::size_t>(index.row())];
    const bool taken = row.id <= _batch_last_id;
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == Name) return name_text(row);
        if (index.column() == Folder) return row.folder;
        if (const auto it = _cut_lines.find(row.path); it != _cut_lines.end()) return it->second;
        return {};
    case Qt::ToolTipRole:
        return tool_tip(row);
    case Qt::DecorationRole:
        if (index.column() == Name && taken) return QApplication::style()->standardIcon(QStyle::SP_MediaPlay);
        return {};
    case PathRole:
        return to_qstring(row.path);
    case TakenRole:
        return taken;
    case RegistrationsRole:
        return _registrations.at(row.path);
    default:
        return {};
    }
}

QString RegisteredFilesModel::name_text(const Row& row) const {
    const int registrations = _registrations.at(row.path);
    if (registrations < 2) return row.name;
    // In front, where eliding a long name in its middle cannot take the mark away.
    return QString::fromUtf8("［%1 回登録］").arg(registrations) + row.name;
}

QString RegisteredFilesModel::tool_tip(const Row& row) const {
    QString tip = to_qstring(row.path);
    const int registrations = _registrations.at(row.path);
    if (registrations > 1)
        tip += QString::fromUtf8("\nこの画像は %1 回登録されています。処理も %1 回行われます。").arg(registrations);
    if (row.id <= _batch_last_id) tip += QString::fromUtf8("\n実行中の処理の対象です。");
    return tip;
}

QVariant RegisteredFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case Name: return QString::fromUtf8("ファイル名");
    case Folder: return QString::fromUtf8("フォルダ");
    case Cut: return QString::fromUtf8("切り抜き");
    default: return {};
    }
}

}  // namespace velmora

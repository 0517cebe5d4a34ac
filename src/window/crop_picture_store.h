// The one picture the crop views show, decoded off the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QSize>

#include "window/crop_picture.h"
#include "window/latest_job_thread.h"

namespace velmora {

// Holds the last registered picture for the views, at most one: a new load lets the old one
// go at once, and a load still decoding when a newer one arrives is dropped when it ends (its
// result never replaces the newer one). Lives on the UI thread; decoding runs on a thread of
// its own, which the destructor waits for.
class CropPictureStore : public QObject {
    Q_OBJECT

public:
    // `view`: the size the pictures are drawn into, for their thumbnails.
    explicit CropPictureStore(QSize view = QSize(kCropViewSide, kCropViewSide));
    ~CropPictureStore() override;

    // Starts decoding `path` for the views; emits changed() now and when it is done.
    void load(const std::string& path);
    // No picture (the last registration could not be decoded); emits changed().
    void clear();

    // The picture kept; null while loading, after clear() or when the file did not decode.
    std::shared_ptr<const CropPicture> picture() const { return _picture; }
    bool loading() const { return _loading; }

    // Runs on the decoding thread before each decode, with the path. Empty in the program;
    // tests hold a decode here to register another file meanwhile. Set before any load.
    std::function<void(const std::string&)> before_decode;

signals:
    void changed();

private:
    void arrive(unsigned generation, std::shared_ptr<const CropPicture> picture);

    const QSize _view;
    std::shared_ptr<const CropPicture> _picture;
    bool _loading = false;
    // Counts loads and clears. Written on the UI thread only; the decoding thread reads it to
    // drop a superseded result before it is handed over.
    std::atomic<unsigned> _generation{0};
    LatestJobThread _decoder;  // last: joined before the members above go
};

}  // namespace velmora

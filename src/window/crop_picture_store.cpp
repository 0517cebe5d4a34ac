// Decoding for the crop views, the newest registration first.
#include "window/crop_picture_store.h"

#include <utility>

namespace velmora {

CropPictureStore::CropPictureStore(QSize view) : _view(view) {}

CropPictureStore::~CropPictureStore() = default;

void CropPictureStore::load(const std::string& path) {
    const unsigned generation = ++_generation;
    _picture.reset();  // the old picture goes now, not when the new one is ready
    _loading = true;
    emit changed();
    _decoder.post([this, generation, path, gate = before_decode, view = _view] {
        if (gate) gate(path);
        std::shared_ptr<const CropPicture> picture;
        if (generation == _generation) {  // else a newer load is waiting: skip the work
            try {
                picture = std::make_shared<const CropPicture>(load_crop_picture(path, view));
            } catch (...) {
                // Shows nothing, without a message: the preview beside it has the rules for
                // files that cannot be opened, and the batch reports the file when it runs.
            }
        }
        if (generation != _generation) return;  // superseded: its memory goes here and now
        QMetaObject::invokeMethod(
            this, [this, generation, picture = std::move(picture)]() mutable {
                arrive(generation, std::move(picture));
            },
            Qt::QueuedConnection);
    });
}

void CropPictureStore::clear() {
    ++_generation;  // a decode still running ends unseen
    _picture.reset();
    _loading = false;
    emit changed();
}

void CropPictureStore::arrive(unsigned generation, std::shared_ptr<const CropPicture> picture) {
    if (generation != _generation) return;  // a load or clear came after it was posted
    _picture = std::move(picture);
    _loading = false;
    emit changed();
}

}  // namespace velmora

// The whole picture fitted into the view, with what a batch would cut away dimmed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

#include "window/crop_picture.h"
#include "window/latest_job_thread.h"
#include "window/throttled_call.h"

class QLabel;

namespace velmora {

class CropPictureStore;
class Processor;

// Shows the store's picture fitted into kSide x kSide, upright, with the area a batch with the
// view's options would cut away dimmed, the content box outlined and, on the lossless road,
// the block-aligned box jpegtran is asked for outlined in a second style; under it one line
// with the size the saved file will have. Measuring runs on a thread of the view's own, at
// most every kMeasureInterval however often the options change, always with the newest
// options; the outline shown is replaced only by a newer one.
class CropView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSide = kCropViewSide;
    static constexpr std::chrono::milliseconds kMeasureInterval{50};

    // `no_picture_text`: the line shown while the store has no picture. Both the store and
    // the processor must outlive the view.
    CropView(CropPictureStore& pictures, const Processor& processor, QString no_picture_text,
             QWidget* parent = nullptr);
    ~CropView() override;

    // Lets the picture area shrink down to `smallest_side` where the window has too little
    // room for kSide x kSide; the picture is then fitted into what the area gets.
    void allow_shrinking(int smallest_side);

    // Measures again with these options (the threshold being dragged, the lossless switch).
    void set_options(const CropOptions& options);

    // What is on screen, for tests and the benchmark: the measure drawn over the current
    // picture and the options it was made with (none while nothing is drawn).
    const std::optional<CropMeasure>& shown_measure() const { return _shown.measure; }
    const std::optional<CropOptions>& shown_options() const { return _shown.options; }

signals:
    // After every repaint of the picture area.
    void redrawn();
    // The line under the picture, each time it is set for a picture of the store.
    void line_shown(const std::string& path, const QString& line);

private:
    class Canvas;
    struct Shown {
        std::weak_ptr<const CropPicture> picture;  // measured; never keeps it alive
        std::optional<CropOptions> options;
        std::optional<CropMeasure> measure;
        std::string problem;  // why it could not be measured
    };

    void picture_changed();
    void measure_now();  // the throttled call
    void measured(const std::shared_ptr<const CropPicture>& picture, std::uint64_t request,
                  const CropOptions& options, const std::optional<CropMeasure>& measure,
                  const std::string& problem);
    void show_line();
    void paint(QWidget& canvas);

    CropPictureStore& _pictures;
    const Processor& _processor;
    const QString _no_picture_text;
    CropOptions _options;
    Shown _shown;
    std::uint64_t _requests = 0;  // measures asked for
    std::uint64_t _applied = 0;   // the newest one shown
    Canvas* _canvas = nullptr;
    QLabel* _line = nullptr;
    ThrottledCall _measure_call;
    LatestJobThread _measurer;  // last: joined before the members above go
};

}  // namespace velmora

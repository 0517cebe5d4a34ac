// Drawing the cut on the picture, measured off the UI thread.
#include "window/crop_view.h"

#include <algorithm>
#include <utility>

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QVBoxLayout>

#include "engine/processor.h"
#include "window/crop_picture_store.h"

namespace velmora {
namespace {

constexpr QColor kDimmed(0, 0, 0, 150);
constexpr QColor kContentOutline(255, 48, 48);
constexpr QColor kDashLight(255, 255, 255);
constexpr QColor kDashDark(0, 0, 0);
constexpr int kDash = 3;

QString to_qstring(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// v * to / from rounded down and up; v is never negative.
std::int64_t floor_scaled(std::int64_t v, std::int64_t to, std::int64_t from) {
    return v * to / from;
}
std::int64_t ceil_scaled(std::int64_t v, std::int64_t to, std::int64_t from) {
    return (v * to + from - 1) / from;
}

// The pixels of a thumbnail of size `shown` that `box` of an image of size `image` covers,
// at least one in each direction.
QRect scaled_box(const TrimBox& box, QSize image, QSize shown) {
    const auto left = floor_scaled(box.left, shown.width(), image.width());
    const auto top = floor_scaled(box.top, shown.height(), image.height());
    const auto right = std::max(left + 1, ceil_scaled(box.right, shown.width(), image.width()));
    const auto bottom = std::max(top + 1, ceil_scaled(box.bottom, shown.height(), image.height()));
    return QRect(int(left), int(top), int(right - left), int(bottom - top));
}

// The rectangle's own border pixels, inside it.
void outline(QPainter& painter, const QRect& r, const QColor& colour) {
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), colour);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), colour);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), colour);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), colour);
}

// The same border in light and dark dashes, visible on any picture.
void dashed_outline(QPainter& painter, const QRect& r) {
    outline(painter, r, kDashDark);
    for (int x = r.left(); x <= r.right(); x += 2 * kDash) {
        const int length = std::min(kDash, r.right() - x + 1);
        painter.fillRect(QRect(x, r.top(), length, 1), kDashLight);
        painter.fillRect(QRect(x, r.bottom(), length, 1), kDashLight);
    }
    for (int y = r.top(); y <= r.bottom(); y += 2 * kDash) {
        const int length = std::min(kDash, r.bottom() - y + 1);
        painter.fillRect(QRect(r.left(), y, 1, length), kDashLight);
        painter.fillRect(QRect(r.right(), y, 1, length), kDashLight);
    }
}

}  // namespace

// The picture area: kSide x kSide pixels, drawn by the view; smaller only where the view
// allows it to shrink and its window is short of room.
class CropView::Canvas : public QWidget {
public:
    explicit Canvas(CropView& view) : _view(view) {
        setObjectName("crop_canvas");
        setMaximumSize(kSide, kSide);
    }

    QSize sizeHint() const override { return QSize(kSide, kSide); }
    QSize minimumSizeHint() const override { return QSize(_smallest, _smallest); }

    void set_smallest(int side) {
        _smallest = std::clamp(side, 1, kSide);
        updateGeometry();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        _view.paint(*this);
        emit _view.redrawn();
    }

private:
    CropView& _view;
    int _smallest = kSide;
};

CropView::CropView(CropPictureStore& pictures, const Processor& processor,
                   QString no_picture_text, QWidget* parent)
    : QWidget(parent),
      _pictures(pictures),
      _processor(processor),
      _no_picture_text(std::move(no_picture_text)),
      _canvas(new Canvas(*this)),
      _line(new QLabel),
      _measure_call(*this, kMeasureInterval, [this] { measure_now(); }) {
    setObjectName("crop_view");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(_canvas, 0, Qt::AlignHCenter);
    _line->setObjectName("crop_size_line");
    _line->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(_line);
    connect(&_pictures, &CropPictureStore::changed, this, [this] { picture_changed(); });
    picture_changed();
}

CropView::~CropView() = default;

void CropView::allow_shrinking(int smallest_side) { _canvas->set_smallest(smallest_side); }

void CropView::set_options(const CropOptions& options) {
    if (options == _options) return;  // a new picture is measured with them anyway
    _options = options;
    _measure_call.request();
}

void CropView::picture_changed() {
    _shown = {};
    if (_pictures.picture()) _measure_call.request();
    show_line();
    _canvas->update();
}

void CropView::measure_now() {
    std::shared_ptr<const CropPicture> picture = _pictures.picture();
    if (!picture) return;
    const std::uint64_t request = ++_requests;
    _measurer.post([this, picture, request, options = _options] {
        std::optional<CropMeasure> measure;
        std::string problem;
        try {
            measure = measure_crop(_processor, *picture, options);
        } catch (const std::exception& e) {
            problem = e.what();
        } catch (...) {
            problem = "不明なエラー";
        }
        QMetaObject::invokeMethod(
            this,
            [this, picture, request, options, measure, problem] {
                measured(picture, request, options, measure, problem);
            },
            Qt::QueuedConnection);
    });
}

void CropView::measured(const std::shared_ptr<const CropPicture>& picture, std::uint64_t request,
                        const CropOptions& options, const std::optional<CropMeasure>& measure,
                        const std::string& problem) {
    // A picture replaced meanwhile, or an answer older than the one shown, is not drawn.
    if (picture != _pictures.picture() || request < _applied) return;
    _applied = request;
    _shown = {picture, options, measure, problem};
    show_line();
    _canvas->update();
}

std::string CropView::refusal_shown(const CropPicture& picture) const {
    if (!_shown.options || (!_shown.measure && _shown.problem.empty())) return {};
    return crop_refusal_line(picture, *_shown.options);
}

void CropView::show_line() {
    const std::shared_ptr<const CropPicture> picture = _pictures.picture();
    QString text;
    if (!picture)
        text = _pictures.loading() ? QString::fromUtf8("読み込み中…") : _no_picture_text;
    else if (const std::string refusal = refusal_shown(*picture); !refusal.empty())
        text = to_qstring(refusal);  // the box is still drawn where it could be measured
    else if (_shown.measure && _shown.options && _shown.options->same_box)
        text = to_qstring(crop_common_box_line(*picture, *_shown.measure));
    else if (_shown.measure)
        text = to_qstring(crop_size_line(*picture, *_shown.measure));
    if (!_shown.problem.empty())
        text = to_qstring("切り抜き範囲を測れません: " + _shown.problem);
    _line->setText(text);
    if (picture && !text.isEmpty()) emit line_shown(picture->path, text);
}

void CropView::paint(QWidget& canvas) {
    const std::shared_ptr<const CropPicture> picture = _pictures.picture();
    if (!picture) return;
    const QSize image(picture->image.width(), picture->image.height());
    const bool swap = swaps_axes(picture->orientation);
    const QSize upright = fitted_size(swap ? image.transposed() : image, canvas.size());
    const QSize stored = swap ? upright.transposed() : upright;
    // Stored thumbnail pixels to canvas pixels: upright, centred.
    const QTransform to_canvas =
        stored_to_displayed(picture->orientation, stored) *
        QTransform::fromTranslate((canvas.width() - upright.width()) / 2,
                                  (canvas.height() - upright.height()) / 2);
    const auto on_canvas = [&](const TrimBox& box) {
        return to_canvas.mapRect(QRectF(scaled_box(box, image, stored))).toRect();
    };

    QPainter painter(&canvas);
    painter.setTransform(to_canvas);
    painter.drawImage(QRect(QPoint(0, 0), stored), picture->thumbnail);  // small ones enlarged
    painter.resetTransform();

    if (!_shown.measure || _shown.picture.lock() != picture) return;
    const CropMeasure& measure = *_shown.measure;
    const QRegion cut_away =
        QRegion(on_canvas({0, 0, image.width(), image.height()})) - QRegion(on_canvas(measure.saved()));
    for (const QRect& r : cut_away) painter.fillRect(r, kDimmed);
    if (measure.jpegtran) dashed_outline(painter, on_canvas(*measure.jpegtran));
    outline(painter, on_canvas(measure.content), kContentOutline);
}

}  // namespace velmora

// GIF decoder through giflib: the first frame, palette indices kept.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>
#include <memory>

namespace velmora {
namespace {

struct GifSource {
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
};

// giflib treats a short read as a read failure, which is how truncation surfaces.
int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    if (length <= 0) return 0;
    const std::size_t n =
        std::min(static_cast<std::size_t>(length), source->data.size() - source->position);
    if (n > 0) std::memcpy(out, source->data.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

// The descriptions of this decoder's failures: giflib's reading error codes, then our own.
const char* gif_error_meaning(int code) {
    switch (code) {
        case D_GIF_ERR_OPEN_FAILED: return "GIF データを開けません";
        case D_GIF_ERR_READ_FAILED: return "GIF データを読み込めません";
        case D_GIF_ERR_NOT_GIF_FILE: return "GIF ファイルではありません";
        case D_GIF_ERR_NO_SCRN_DSCR: return "GIF の画面記述子がありません";
        case D_GIF_ERR_NO_IMAG_DSCR: return "GIF の画像記述子がありません";
        case D_GIF_ERR_NO_COLOR_MAP: return "GIF にカラーテーブルがありません";
        case D_GIF_ERR_WRONG_RECORD: return "GIF のレコードの種類が不正です";
        case D_GIF_ERR_DATA_TOO_BIG: return "GIF の画像データが画像の大きさを超えています";
        case D_GIF_ERR_NOT_ENOUGH_MEM: return "GIF のデコードに必要なメモリが足りません";
        case D_GIF_ERR_CLOSE_FAILED: return "GIF データを閉じられません";
        case D_GIF_ERR_NOT_READABLE: return "GIF データが読み込み用に開かれていません";
        case D_GIF_ERR_IMAGE_DEFECT: return "GIF の画像データが壊れています";
        case D_GIF_ERR_EOF_TOO_SOON: return "GIF ファイルが途中で終わっています";
        default: return nullptr;
    }
}
constexpr const char* kNoColourTable = "GIF の画像にカラーテーブルがありません";
constexpr const char* kNoImage = "GIF ファイルに画像がありません";
constexpr const char* kUnexpectedRecord = "GIF のレコードが想定外です";

[[noreturn]] void throw_gif_error(int code) {
    // A code giflib may add later keeps its own English text.
    const char* meaning = gif_error_meaning(code);
    if (!meaning) meaning = GifErrorString(code);
    throw ImageError(meaning ? meaning : "GIF のデコードに失敗しました");
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

constexpr int kNoTransparency = NO_TRANSPARENT_COLOR;

// Reads one extension record to its end. Returns the transparent index a graphic control
// block declares, or `transparent` unchanged for any other extension.
int read_extension(GifFileType* gif, int transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) throw_gif_error(gif->Error);
    if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
            transparent = control.TransparentColor;
    }
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) throw_gif_error(gif->Error);
    }
    return transparent;
}

// Where the first frame lands on the canvas.
struct Placement {
    int canvas_width, canvas_height, left, top;
};

Placement place_frame(const GifFileType* gif) {
    const GifImageDesc& frame = gif->Image;
    // A zero logical screen leaves the frame as the whole picture.
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return {frame.Width, frame.Height, 0, 0};
    return {gif->SWidth, gif->SHeight, frame.Left, frame.Top};
}

std::vector<PaletteEntry> frame_palette(const GifFileType* gif, int transparent) {
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!map) throw ImageError(kNoColourTable);
    std::vector<PaletteEntry> palette(static_cast<std::size_t>(map->ColorCount));
    for (int i = 0; i < map->ColorCount; ++i)
        palette[i] = {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue, 255};
    if (transparent >= 0 && transparent < map->ColorCount) palette[transparent].a = 0;
    return palette;
}

// The part of the canvas the frame covers: `columns` pixels from at.left on each of `rows`
// rows from at.top (none when the frame lies off the canvas).
struct Coverage {
    int columns, rows;
};

Coverage frame_coverage(const GifImageDesc& frame, const Placement& at) {
    const int columns = std::max(0, std::min(frame.Width, at.canvas_width - at.left));
    const int rows = columns > 0 ? std::clamp(at.canvas_height - at.top, 0, frame.Height) : 0;
    return {columns, rows};
}

// Decodes the lines of the current frame into `image`, clipped to the canvas. Decoding stops
// once every row that lands on the canvas is in: a frame may be far larger than the canvas,
// and its hidden rows would only cost time.
void read_frame_pixels(GifFileType* gif, const Placement& at, Image& image) {
    const GifImageDesc& frame = gif->Image;
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    const Coverage covered = frame_coverage(frame, at);
    const int visible = covered.columns;
    // Frame rows [0, visible_rows) land on the canvas.
    const int visible_rows = covered.rows;
    int rows_left = visible_rows;
    auto read_line = [&](int frame_row) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) throw_gif_error(gif->Error);
        if (frame_row >= visible_rows) return;
        std::memcpy(image.row(at.top + frame_row) + at.left, line.data(),
                    static_cast<std::size_t>(visible));
        --rows_left;
    };
    if (!frame.Interlace) {
        for (int row = 0; row < frame.Height && rows_left > 0; ++row) read_line(row);
        return;
    }
    // Interlaced frames store rows 0, 8, 16..., then 4, 12..., then 2, 6..., then 1, 3...
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int row = kStart[pass]; row < frame.Height && rows_left > 0; row += kStep[pass])
            read_line(row);
}

// Paints the background index wherever the frame does not reach. Done once the frame has
// decoded, so a file that ends early costs only the rows it delivered, however large the
// canvas it claims.
void fill_outside_frame(const Placement& at, const Coverage& covered, std::uint8_t background,
                        Image& image) {
    const auto width = static_cast<std::size_t>(image.width());
    const auto left = std::min(static_cast<std::size_t>(at.left), width);
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.row(y);
        if (y < at.top || y >= at.top + covered.rows) {
            std::memset(row, background, width);
            continue;
        }
        std::memset(row, background, left);
        const std::size_t right = left + static_cast<std::size_t>(covered.columns);
        std::memset(row + right, background, width - right);
    }
}

Image read_first_frame(GifFileType* gif, int transparent, ByteBuffer spare) {
    if (DGifGetImageDesc(gif) == GIF_ERROR) throw_gif_error(gif->Error);
    check_image_size(gif->Image.Width, gif->Image.Height);
    const Placement at = place_frame(gif);
    check_image_size(at.canvas_width, at.canvas_height);

    const std::vector<PaletteEntry> palette = frame_palette(gif, transparent);
    Image image = Image::uninitialised(at.canvas_width, at.canvas_height, Layout::Palette,
                                       std::move(spare));
    image.palette = palette;
    read_frame_pixels(gif, at, image);
    fill_outside_frame(at, frame_coverage(gif->Image, at),
                       static_cast<std::uint8_t>(gif->SBackGroundColor), image);
    return image;
}

}  // namespace

Image decode_gif(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    GifSource source{bytes};
    int error = 0;
    GifHandle gif(DGifOpen(&source, read_from_memory, &error));
    if (!gif) throw_gif_error(error);

    int transparent = kNoTransparency;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) throw_gif_error(gif->Error);
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE:
                return read_first_frame(gif.get(), transparent, std::move(spare));
            case EXTENSION_RECORD_TYPE: transparent = read_extension(gif.get(), transparent); break;
            case TERMINATE_RECORD_TYPE: throw ImageError(kNoImage);
            default: throw ImageError(kUnexpectedRecord);
        }
    }
}

}  // namespace velmora

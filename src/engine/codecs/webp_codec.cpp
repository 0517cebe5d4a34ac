// WebP decoder through libwebp, with the first frame of an animation through libwebpdemux.
#include "engine/codecs/codecs.h"

#include <cstring>
#include <memory>
#include <webp/decode.h>
#include <webp/demux.h>

#include "engine/codecs/exif.h"
#include "engine/codecs/jpeg_metadata.h"

namespace velmora {
namespace {

// The descriptions of this decoder's failures: libwebp's status codes, then our own.
std::string status_meaning(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "エラーなし";
        case VP8_STATUS_OUT_OF_MEMORY: return "メモリが足りません";
        case VP8_STATUS_INVALID_PARAM: return "引数が不正です";
        case VP8_STATUS_BITSTREAM_ERROR: return "データが壊れています";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "対応していない機能が使われています";
        case VP8_STATUS_SUSPENDED: return "デコードが中断されました";
        case VP8_STATUS_USER_ABORT: return "中止されました";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "データが足りません（ファイルが途中で切れています）";
    }
    return "不明なエラー " + std::to_string(static_cast<int>(status));
}
constexpr const char* kVersionMismatch = "ライブラリのバージョンが合いません";
constexpr const char* kInvalidAnimation = "アニメーションのデータが不正です";
constexpr const char* kFirstFrameFailed = "アニメーションの最初のコマをデコードできません";

[[noreturn]] void throw_webp_error(const std::string& meaning) {
    throw ImageError("WebP のデコードに失敗しました: " + meaning);
}

void check_status(VP8StatusCode status) {
    if (status != VP8_STATUS_OK) throw_webp_error(status_meaning(status));
}

// The advanced call behind WebPDecodeRGB(A)Into, used for the status code it returns:
// libwebp writes straight into the image's rows.
// libwebp writes every row of the output or reports failure, so the memory needs no fill: a
// file far shorter than its header claims touches only the rows it decodes.
Image decode_still(std::span<const std::uint8_t> bytes, WebPDecoderConfig& config,
                   ByteBuffer spare) {
    const bool alpha = config.input.has_alpha != 0;
    Image image = Image::uninitialised(config.input.width, config.input.height,
                                       alpha ? Layout::RGBA : Layout::RGB, std::move(spare));
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.bytes().data();
    config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
    config.output.u.RGBA.size = image.bytes().size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    check_status(status);
    return image;
}

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Image decode_first_frame(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) throw_webp_error(kVersionMismatch);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(
        WebPAnimDecoderNew(&data, &options));
    if (!decoder) throw_webp_error(kInvalidAnimation);

    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) throw_webp_error(kInvalidAnimation);
    check_image_size(info.canvas_width, info.canvas_height);
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderHasMoreFrames(decoder.get()) ||
        !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
        throw_webp_error(kFirstFrameFailed);

    Image image = Image::uninitialised(static_cast<int>(info.canvas_width),
                                       static_cast<int>(info.canvas_height), Layout::RGBA,
                                       std::move(spare));
    std::memcpy(image.bytes().data(), canvas, image.bytes().size());
    return image;
}

struct DemuxerDeleter {
    void operator()(WebPDemuxer* demuxer) const { WebPDemuxDelete(demuxer); }
};

// The extended format's ICCP and EXIF chunks; a simple (VP8/VP8L only) file has neither.
DisplayInfo read_display_info(std::span<const std::uint8_t> bytes) {
    DisplayInfo info;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxerDeleter> demuxer(WebPDemux(&data));
    if (!demuxer) return info;
    const std::uint32_t flags = WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS);
    WebPChunkIterator chunk;
    if ((flags & ICCP_FLAG) && WebPDemuxGetChunk(demuxer.get(), "ICCP", 1, &chunk)) {
        info.icc_profile = sound_icc_profile({chunk.chunk.bytes, chunk.chunk.size});
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if ((flags & EXIF_FLAG) && WebPDemuxGetChunk(demuxer.get(), "EXIF", 1, &chunk)) {
        info.orientation = exif_orientation({chunk.chunk.bytes, chunk.chunk.size});
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return info;
}

}  // namespace

Image decode_webp(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw_webp_error(kVersionMismatch);
    check_status(WebPGetFeatures(bytes.data(), bytes.size(), &config.input));
    // The animation decoder allocates its canvas up front, so the size is checked first.
    check_image_size(config.input.width, config.input.height);
    Image image = config.input.has_animation ? decode_first_frame(bytes, std::move(spare))
                                             : decode_still(bytes, config, std::move(spare));
    image.display = read_display_info(bytes);
    return image;
}

}  // namespace velmora

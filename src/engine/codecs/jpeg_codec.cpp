// JPEG decoder and encoder through libjpeg-turbo's libjpeg API.
#include "engine/codecs/codecs.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <jerror.h>
#include <jpeglib.h>

#include "engine/codecs/jpeg_metadata.h"

namespace velmora {
namespace {

// libjpeg reports errors through error_exit, which must not return. Ours longjmps back to
// the jump point of the libjpeg call in progress. Every function that sets a jump point holds
// only trivially destructible locals, so the jump skips no destructor; the message waits in
// `message` and becomes an ImageError once libjpeg's frames are gone.
struct JpegErrors {
    jpeg_error_mgr mgr{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

// A progressive file may hold any number of scans, each one a full pass over the
// coefficients; real encoders write about ten. More than this is a file built to keep the
// decoder busy.
constexpr int kMaxScans = 500;
// The scan count alone does not bound the work: a few hundred bytes per scan can walk every
// block of a large frame (end-of-band runs skip 32767 blocks per code), and a refinement scan
// visits every coefficient of its band in each block it skips. So the coefficient positions
// all scans cover are counted too. A usual progressive file of a kMaxPixels image with three
// full-size components covers about 7 x kMaxPixels; this allows twice that.
constexpr std::uint64_t kMaxScanCoefficients = 16 * kMaxPixels;

// The longest COM payload one marker segment can carry (its length field counts itself).
constexpr std::size_t kMaxCommentBytes = 65533;

// libjpeg's messages for the faults real files have, by message code, in Japanese; each takes
// the same parameters as libjpeg's own text. Codes not listed keep libjpeg's English text.
struct JpegText {
    int code;
    const char* format;
};
constexpr JpegText kJpegTexts[] = {
    {JWRN_JPEG_EOF, "JPEG ファイルが途中で終わっています"},
    {JERR_INPUT_EOF, "入力ファイルが途中で終わっています"},
    {JERR_INPUT_EMPTY, "入力ファイルが空です"},
    {JWRN_HIT_MARKER, "JPEG データが壊れています: データ区間が途中で終わっています"},
    {JERR_NO_SOI, "JPEG ファイルではありません: 先頭が 0x%02x 0x%02x です"},
    {JERR_BAD_LENGTH, "マーカーの長さが不正です"},
    {JERR_UNKNOWN_MARKER, "対応していないマーカー 0x%02x です"},
    {JERR_BAD_SAMPLING, "サンプリング係数が不正です"},
    {JERR_BAD_MCU_SIZE, "インターリーブのスキャンにはサンプリング係数が大きすぎます"},
    {JERR_BAD_PRECISION, "対応していないデータ精度 %d ビットです"},
    {JERR_SOF_UNSUPPORTED, "対応していない JPEG の方式です: SOF 0x%02x"},
    {JERR_IMAGE_TOO_BIG, "画像の大きさが扱える上限の %u ピクセルを超えています"},
    {JERR_EMPTY_IMAGE, "JPEG 画像が空です（DNL には対応していません）"},
    {JERR_NO_IMAGE, "JPEG データに画像がありません"},
    {JERR_BAD_HUFF_TABLE, "ハフマン表の定義が不正です"},
    {JERR_NO_HUFF_TABLE, "ハフマン表 0x%02x が定義されていません"},
    {JERR_NO_QUANT_TABLE, "量子化表 0x%02x が定義されていません"},
    {JERR_DHT_INDEX, "DHT の番号 %d が不正です"},
    {JERR_DQT_INDEX, "DQT の番号 %d が不正です"},
    {JERR_SOS_NO_SOF, "JPEG ファイルの構造が不正です: SOF より前に SOS があります"},
    {JERR_SOF_DUPLICATE, "JPEG ファイルの構造が不正です: SOF マーカーが 2 つあります"},
    {JERR_SOF_NO_SOS, "JPEG ファイルの構造が不正です: SOS マーカーがありません"},
    {JERR_BAD_COMPONENT_ID, "SOS の成分番号 %d が不正です"},
    {JERR_COMPONENT_COUNT, "色成分が多すぎます: %d 個（上限 %d 個）"},
    {JERR_BAD_PROGRESSION, "プログレッシブの指定が不正です: Ss=%d Se=%d Ah=%d Al=%d"},
    {JERR_BAD_J_COLORSPACE, "JPEG の色空間が不正です"},
    {JERR_CONVERSION_NOTIMPL, "対応していない色変換です"},
    {JERR_WIDTH_OVERFLOW, "画像の幅が大きすぎます"},
    {JERR_OUT_OF_MEMORY, "メモリが足りません（%d）"},
};
// The codec's own descriptions.
constexpr const char* kTooManyScans = "JPEG ファイルのスキャンが多すぎます";
constexpr const char* kTooMuchScanWork = "JPEG のスキャンが扱う係数が多すぎます（デコードの手間が大きすぎます）";
constexpr const char* kDataTooLarge = "JPEG データが大きすぎます";
constexpr const char* kOutOfMemory = "JPEG を書き出すメモリが足りません";
constexpr const char* kUnexpectedOutput = "JPEG のデコード結果の形式が想定外です";
constexpr const char* kEmptyImage = "空の画像は JPEG に保存できません";

// libjpeg's message in Japanese where the table has its code.
void format_jpeg_message(j_common_ptr cinfo, char* out) {
    const jpeg_error_mgr& err = *cinfo->err;
    for (const JpegText& text : kJpegTexts) {
        if (text.code != err.msg_code) continue;
        const int* p = err.msg_parm.i;
        std::snprintf(out, JMSG_LENGTH_MAX, text.format, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        return;
    }
    (*err.format_message)(cinfo, out);
}

[[noreturn]] void fail_with_message(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    format_jpeg_message(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

[[noreturn]] void fail_with_text(j_common_ptr cinfo, const char* text) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "%s", text);
    std::longjmp(errors->jump, 1);
}

void on_error_exit(j_common_ptr cinfo) { fail_with_message(cinfo); }

// Warnings (level -1) are about damaged data. Running out of data means the picture is
// incomplete, so that one is fatal; the rest (extraneous bytes between markers, a damaged
// restart interval) still leave a usable image, as in many real photos. Trace messages
// (level >= 0) are dropped.
void on_emit_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) fail_with_message(cinfo);
}

void init_errors(JpegErrors& errors) {
    jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = on_error_exit;
    errors.mgr.emit_message = on_emit_message;
    // Nothing is printed to stderr; output_message stays unused.
}

// libjpeg calls the monitor at least once per scan, so each scan is counted when its number
// first shows up. `mgr` comes first: libjpeg hands the monitor a pointer to it.
struct ScanBudget {
    jpeg_progress_mgr mgr{};
    int counted_scan = 0;
    std::uint64_t coefficients = 0;
};

// Blocks of the scan's components times the width of its spectral band (Ss..Se).
std::uint64_t coefficients_in_scan(const jpeg_decompress_struct& cinfo) {
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* component = cinfo.cur_comp_info[i];
        blocks += std::uint64_t{component->width_in_blocks} * component->height_in_blocks;
    }
    const int band = cinfo.Se >= cinfo.Ss ? cinfo.Se - cinfo.Ss + 1 : 1;
    return blocks * static_cast<std::uint64_t>(band);
}

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) fail_with_text(cinfo, kTooManyScans);
    auto* budget = reinterpret_cast<ScanBudget*>(cinfo->progress);
    if (d->input_scan_number == budget->counted_scan) return;
    budget->counted_scan = d->input_scan_number;
    budget->coefficients += coefficients_in_scan(*d);
    if (budget->coefficients > kMaxScanCoefficients)
        fail_with_text(cinfo, kTooMuchScanWork);
}

// ---------------------------------------------------------------------------------------
// Decoding

struct DecodeSession {
    jpeg_decompress_struct cinfo{};
    JpegErrors errors;
    ScanBudget progress;
    bool created = false;

    DecodeSession() = default;
    DecodeSession(const DecodeSession&) = delete;
    DecodeSession& operator=(const DecodeSession&) = delete;
    ~DecodeSession() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

struct DecodedHeader {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    Layout layout = Layout::Grey;
    bool inverted = false;  // Adobe CMYK/YCCK: libjpeg hands out 255 - ink
};

// Layout and libjpeg output colour space for the file's own colour space. Files libjpeg
// cannot convert (two components, five or more) fail at start_decompress with its message.
void choose_output(jpeg_decompress_struct& cinfo, DecodedHeader& header) {
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo.out_color_space = JCS_GRAYSCALE;
            header.layout = Layout::Grey;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo.out_color_space = JCS_CMYK;
            header.layout = Layout::CMYK;
            header.inverted = cinfo.saw_Adobe_marker;
            break;
        default:
            cinfo.out_color_space = JCS_RGB;
            header.layout = Layout::RGB;
            break;
    }
}

bool create_decoder(DecodeSession& s, std::span<const std::uint8_t> bytes) {
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    s.progress.mgr.progress_monitor = on_progress;
    s.cinfo.progress = &s.progress.mgr;
    // jpeg_mem_src takes an unsigned long size; a span larger than that cannot be a JPEG
    // worth reading, and the check keeps the conversion exact.
    if (bytes.size() > std::numeric_limits<unsigned long>::max())
        fail_with_text(reinterpret_cast<j_common_ptr>(&s.cinfo), kDataTooLarge);
    jpeg_mem_src(&s.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&s.cinfo, JPEG_COM, 0xFFFF);
    return true;
}

bool read_header(DecodeSession& s, DecodedHeader& header) {
    if (setjmp(s.errors.jump)) return false;
    jpeg_read_header(&s.cinfo, TRUE);
    header.width = s.cinfo.image_width;
    header.height = s.cinfo.image_height;
    choose_output(s.cinfo, header);
    return true;
}

bool start_decoder(DecodeSession& s) {
    if (setjmp(s.errors.jump)) return false;
    jpeg_start_decompress(&s.cinfo);
    return true;
}

// The image is allocated by the caller before this jump point is set.
bool read_pixels(DecodeSession& s, Image* image) {
    if (setjmp(s.errors.jump)) return false;
    while (s.cinfo.output_scanline < s.cinfo.output_height) {
        JSAMPROW row = image->row(static_cast<int>(s.cinfo.output_scanline));
        jpeg_read_scanlines(&s.cinfo, &row, 1);
    }
    return true;
}

// Reads on to EOI, so a file that ends early fails even when every row arrived.
bool finish_decoder(DecodeSession& s) {
    if (setjmp(s.errors.jump)) return false;
    jpeg_finish_decompress(&s.cinfo);
    return true;
}

// Saved markers live in libjpeg's image pool, which jpeg_finish_decompress releases: take
// them before that.
std::vector<std::string> saved_comments(const jpeg_decompress_struct& cinfo) {
    std::vector<std::string> comments;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_COM) continue;
        comments.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
    }
    return comments;
}

void invert(Image& image) {
    for (auto& v : image.bytes()) v = static_cast<std::uint8_t>(255 - v);
}

// ---------------------------------------------------------------------------------------
// Encoding

// libjpeg's destination writing into a ByteBuffer, which keeps its memory from one encode to
// the next: libjpeg's own memory destination would allocate (and fault in) a fresh block,
// doubling it several times, for every file. `mgr` comes first: libjpeg hands out a pointer
// to it.
struct BufferDestination {
    jpeg_destination_mgr mgr{};
    ByteBuffer* out = nullptr;
};

BufferDestination& destination_of(j_compress_ptr cinfo) {
    return *reinterpret_cast<BufferDestination*>(cinfo->dest);
}

void start_destination(j_compress_ptr cinfo) {
    BufferDestination& d = destination_of(cinfo);
    // A first guess from the raw size; a reused buffer is usually large enough already.
    const std::size_t guess = std::size_t{cinfo->image_width} * cinfo->image_height *
                                  static_cast<std::size_t>(cinfo->input_components) / 8 +
                              (std::size_t{1} << 16);
    d.out->resize_uninitialised(std::max(d.out->capacity(), guess));
    d.mgr.next_output_byte = d.out->data();
    d.mgr.free_in_buffer = d.out->size();
}

// Called when the buffer is full: doubles it, keeping what was written.
boolean grow_destination(j_compress_ptr cinfo) {
    BufferDestination& d = destination_of(cinfo);
    const std::size_t used = d.out->size();
    bool grown = true;
    try {
        d.out->grow_keeping(used * 2);
    } catch (const std::bad_alloc&) {
        grown = false;  // the jump happens outside the handler
    }
    if (!grown) fail_with_text(reinterpret_cast<j_common_ptr>(cinfo), kOutOfMemory);
    d.mgr.next_output_byte = d.out->data() + used;
    d.mgr.free_in_buffer = d.out->size() - used;
    return TRUE;
}

void end_destination(j_compress_ptr cinfo) {
    BufferDestination& d = destination_of(cinfo);
    d.out->shrink(d.out->size() - d.mgr.free_in_buffer);
}

struct EncodeSession {
    jpeg_compress_struct cinfo{};
    JpegErrors errors;
    BufferDestination destination;
    bool created = false;

    EncodeSession() = default;
    EncodeSession(const EncodeSession&) = delete;
    EncodeSession& operator=(const EncodeSession&) = delete;
    ~EncodeSession() {
        if (created) jpeg_destroy_compress(&cinfo);
    }
};

struct EncodeFormat {
    J_COLOR_SPACE color_space = JCS_UNKNOWN;
    int components = 0;
    bool invert = false;
};

EncodeFormat encode_format(Layout layout) {
    switch (layout) {
        case Layout::Grey:
        case Layout::Bilevel: return {JCS_GRAYSCALE, 1, false};
        case Layout::RGB: return {JCS_RGB, 3, false};
        case Layout::YCbCr: return {JCS_YCbCr, 3, false};
        // libjpeg writes CMYK samples as given next to an Adobe marker, and readers of such
        // files (ours included) take them as 255 - ink.
        case Layout::CMYK: return {JCS_CMYK, 4, true};
        default: break;
    }
    throw ImageError(jpeg_refusal(layout));
}

bool create_encoder(EncodeSession& s, ByteBuffer* out) {
    if (setjmp(s.errors.jump)) return false;
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    s.destination.out = out;
    s.destination.mgr.init_destination = start_destination;
    s.destination.mgr.empty_output_buffer = grow_destination;
    s.destination.mgr.term_destination = end_destination;
    s.cinfo.dest = &s.destination.mgr;
    return true;
}

bool start_encoder(EncodeSession& s, const Image* image, const EncodeFormat* format,
                   int quality, const std::vector<JpegSegment>* segments) {
    if (setjmp(s.errors.jump)) return false;
    s.cinfo.image_width = static_cast<JDIMENSION>(image->width());
    s.cinfo.image_height = static_cast<JDIMENSION>(image->height());
    s.cinfo.input_components = format->components;
    s.cinfo.in_color_space = format->color_space;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    // libjpeg has written SOI and JFIF APP0 (or Adobe APP14) by now: orientation and profile
    // follow them, then the comments.
    for (const JpegSegment& segment : *segments) {
        jpeg_write_marker(&s.cinfo, segment.marker, segment.payload.data(),
                          static_cast<unsigned int>(segment.payload.size()));
    }
    for (std::size_t i = 0; i < image->comments.size(); ++i) {
        const std::string& comment = image->comments[i];
        jpeg_write_marker(&s.cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                          static_cast<unsigned int>(comment.size()));
    }
    return true;
}

// `scratch` holds one row (allocated by the caller) for layouts whose samples change on
// the way out; libjpeg only reads the rows it is given.
bool write_pixels(EncodeSession& s, const Image* image, bool invert_samples,
                  std::uint8_t* scratch) {
    if (setjmp(s.errors.jump)) return false;
    const std::size_t row_bytes = image->row_bytes();
    for (int y = 0; y < image->height(); ++y) {
        const std::uint8_t* source = image->row(y);
        JSAMPROW row = const_cast<JSAMPROW>(source);
        if (invert_samples) {
            for (std::size_t i = 0; i < row_bytes; ++i)
                scratch[i] = static_cast<std::uint8_t>(255 - source[i]);
            row = scratch;
        }
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    jpeg_finish_compress(&s.cinfo);
    return true;
}

void check_comments(const std::vector<std::string>& comments) {
    for (const std::string& comment : comments) {
        if (comment.size() > kMaxCommentBytes)
            throw ImageError(std::to_string(comment.size()) +
                             " バイトの JPEG コメントは 1 つの COM セグメントに収まりません（上限 " +
                             std::to_string(kMaxCommentBytes) + " バイト）");
    }
}

}  // namespace

std::string jpeg_refusal_reason(Layout layout) {
    switch (layout) {
        case Layout::GreyAlpha:
        case Layout::RGBA:
        case Layout::PaletteAlpha:
        case Layout::GreyAlpha16:
        case Layout::RGBA16: return "透明部分（アルファチャンネル）を持つ画像のため";
        case Layout::Palette: return "パレット（インデックスカラー）の画像のため";
        case Layout::Grey16:
        case Layout::RGB16: return "16 ビットの画像のため（JPEG は 8 ビットまで）";
        case Layout::Int32: return "32 ビット整数の画像のため";
        case Layout::Float32: return "浮動小数点の画像のため";
        default: return {};
    }
}

std::string jpeg_refusal(Layout layout) {
    return jpeg_refusal_reason(layout) + "、JPEG に保存できません";
}

Image decode_jpeg(std::span<const std::uint8_t> bytes, ByteBuffer spare) {
    DecodeSession s;
    init_errors(s.errors);
    s.cinfo.err = &s.errors.mgr;
    if (!create_decoder(s, bytes)) throw ImageError(s.errors.message);

    DecodedHeader header;
    if (!read_header(s, header)) throw ImageError(s.errors.message);
    check_image_size(header.width, header.height);
    if (!start_decoder(s)) throw ImageError(s.errors.message);

    // read_pixels writes every row or fails, so the memory needs no fill.
    Image image = Image::uninitialised(static_cast<int>(header.width),
                                       static_cast<int>(header.height), header.layout,
                                       std::move(spare));
    // libjpeg writes output_components samples per pixel and output_width pixels per row.
    if (s.cinfo.output_width != header.width || s.cinfo.output_height != header.height ||
        s.cinfo.output_components != image.channels())
        throw ImageError(kUnexpectedOutput);
    if (!read_pixels(s, &image)) throw ImageError(s.errors.message);
    image.comments = saved_comments(s.cinfo);
    if (!finish_decoder(s)) throw ImageError(s.errors.message);

    if (header.inverted) invert(image);
    image.display = read_jpeg_display_info(bytes);
    return image;
}

std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality) {
    ByteBuffer out;
    encode_jpeg(image, quality, out);
    return out.to_vector();
}

std::span<const std::uint8_t> encode_jpeg(const Image& image, int quality, ByteBuffer& out) {
    const EncodeFormat format = encode_format(image.layout());
    if (image.empty()) throw ImageError(kEmptyImage);
    check_comments(image.comments);
    std::vector<std::uint8_t> scratch(format.invert ? image.row_bytes() : 0);

    EncodeSession s;
    init_errors(s.errors);
    s.cinfo.err = &s.errors.mgr;
    if (!create_encoder(s, &out)) throw ImageError(s.errors.message);
    const std::vector<JpegSegment> segments = display_segments(image.display);
    if (!start_encoder(s, &image, &format, quality, &segments)) throw ImageError(s.errors.message);
    if (!write_pixels(s, &image, format.invert, scratch.data())) throw ImageError(s.errors.message);
    return out;
}

}  // namespace velmora

// Margin detection and the general crop, on every layout.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::fill_box;
using test::filled_image;

// A Processor over settings in a temporary folder; detection needs nothing else.
struct DetectionFixture : ::testing::Test {
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    // Members are built in order, so settings and save_manager exist before the processor takes
    // them. The tests change settings fields after construction and expect measure() to see the
    // change, so the processor reads them at each call.
    Processor processor{settings, save_manager, log, dir.str()};
};

// One plain-rule case: a builder, the threshold, and the expected box as left, top, exclusive
// right and exclusive bottom, since a 9 x 5 image comes back whole as {0, 0, 9, 5}.
struct BoxCase {
    const char* name;
    std::function<Image()> make;
    double threshold;
    TrimBox expected;
};

// A white RGB canvas of w x h with box filled with colour, which gives content on a known
// background.
Image rgb_with_content(int w, int h, const TrimBox& box, std::vector<double> colour) {
    Image img = filled_image(w, h, Layout::RGB, 255);
    fill_box(img, box, colour);
    return img;
}

// Each case runs through the stored threshold, an explicit DetectionOptions and measure(), and all
// three must agree. Example: 225 on white lies 255 - 225 = 30 away, so it is background at t = 30
// and content at t = 29.
TEST_F(DetectionFixture, ContentBoxCases) {
    const std::vector<BoxCase> cases = {
        {"content in the middle", [] { return rgb_with_content(20, 10, {3, 2, 15, 7}, {0}); }, 30,
         {3, 2, 15, 7}},
        {"background throughout comes back whole", [] { return filled_image(9, 5, Layout::RGB, 200); },
         30, {0, 0, 9, 5}},
        {"content touching the left edge",
         [] { return rgb_with_content(12, 8, {0, 3, 5, 6}, {10}); }, 30, {0, 3, 5, 6}},
        {"content touching the bottom edge",
         [] { return rgb_with_content(12, 8, {3, 4, 8, 8}, {10}); }, 30, {3, 4, 8, 8}},
        {"one stray pixel stops its side", [] { return rgb_with_content(10, 10, {7, 1, 8, 2}, {0}); },
         30, {7, 1, 8, 2}},
        {"1 x 1", [] { return filled_image(1, 1, Layout::RGB, 7); }, 0, {0, 0, 1, 1}},
        // The bound is inclusive: 30 away is background at t = 30, content at t = 29.
        {"difference equal to the threshold is background",
         [] { return rgb_with_content(10, 10, {2, 2, 5, 5}, {225}); }, 30, {0, 0, 10, 10}},
        {"difference one above the threshold is content",
         [] { return rgb_with_content(10, 10, {2, 2, 5, 5}, {225}); }, 29, {2, 2, 5, 5}},
        {"t = 0: only the exact colour is background",
         [] { return rgb_with_content(10, 10, {4, 4, 6, 6}, {254}); }, 0, {4, 4, 6, 6}},
        {"only the green channel differs",
         [] {
             // A single changed sample in channel 1 lies 155 from 255, so that one pixel becomes
             // the box {5, 6, 6, 7}.
             Image img = filled_image(10, 10, Layout::RGB, 255);
             img.set_sample(5, 6, 1, 100);
             return img;
         },
         30, {5, 6, 6, 7}},
        {"RGBA: alpha is ignored",
         [] {
             Image img = filled_image(10, 10, Layout::RGBA, 255);
             // The border is fully transparent, yet without transparency measured only the colour
             // channels count: white stays background and the clear black box is content.
             fill_box(img, {0, 0, 10, 10}, {255, 255, 255, 0});  // transparent white border
             fill_box(img, {3, 3, 4, 4}, {0, 0, 0, 0});
             return img;
         },
         30, {3, 3, 4, 4}},
        {"CMYK: K is ignored",
         [] {
             Image img = filled_image(10, 10, Layout::CMYK, 0);
             // Channels 0 to 2 stay 0 under the K ink, so those pixels match the corners; only the
             // C = 200 block differs.
             fill_box(img, {1, 1, 9, 9}, {0, 0, 0, 255});  // black ink only: still background
             fill_box(img, {4, 5, 6, 7}, {200, 0, 0, 0});
             return img;
         },
         30, {4, 5, 6, 7}},
        {"palette compared by index, not colour",
         [] {
             // At t = 0 index 2 differs from index 1 by value alone, so it is content even though
             // its colour is the same. The box spans both blocks: {2, 2} to {8, 8}.
             Image img = filled_image(10, 10, Layout::Palette, 1);
             img.palette = {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
             fill_box(img, {2, 2, 3, 3}, {2});  // the same colour as index 1, yet content
             fill_box(img, {6, 7, 8, 8}, {40});
             return img;
         },
         0, {2, 2, 8, 8}},
        {"16-bit grey", [] {
             // 59000 lies 1000 from 60000, above 500, so it is content.
             Image img = filled_image(10, 10, Layout::Grey16, 60000);
             fill_box(img, {1, 2, 3, 4}, {59000});
             return img;
         },
         500, {1, 2, 3, 4}},
        {"float", [] {
             Image img = filled_image(10, 10, Layout::Float32, 3);
             fill_box(img, {7, 7, 9, 9}, {3.5});
             // 3.25 lies 0.25 from 3 and 3.5 lies 0.5 from it, so at 0.4 only the 3.5 block is
             // content.
             img.set_sample(1, 1, 0, 3.25);  // within 0.4 of the background
             return img;
         },
         0.4, {7, 7, 9, 9}},
        {"32-bit integer with negative values", [] {
             // -200 lies 100 from -100, above 50; negative samples are compared by their distance
             // like any others.
             Image img = filled_image(6, 6, Layout::Int32, -100);
             fill_box(img, {2, 2, 4, 3}, {-200});
             return img;
         },
         50, {2, 2, 4, 3}},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings.bg_threshold = c.threshold;
        const Image img = c.make();
        // The background is computed separately and handed in, as callers of detect_trim_box must
        // do.
        const TrimBox box = processor.detect_trim_box(img, processor.detect_background_color(img));
        EXPECT_EQ(box, c.expected) << box.left << "," << box.top << "," << box.right << ","
                                   << box.bottom;
        // The detection every caller uses gives the same at its defaults, and so do specks
        // of size 0, a margin of 0 and every side listed when spelled out.
        DetectionOptions options;
        options.threshold = c.threshold;
        EXPECT_EQ(processor.detect_content_box(img, options), c.expected);
        // measure() takes its threshold from settings.bg_threshold, set for this case above.
        EXPECT_EQ(processor.measure(img), c.expected);
    }
}

// --- with transparency measured (output_format "keep") --------------------------------------

// 16 x 12 of `margin` with `content` at kLogo.
constexpr TrimBox kLogo{4, 3, 11, 9};

// Fills the whole 16 x 12 with margin first, then paints content over kLogo.
Image logo(Layout layout, const std::vector<double>& margin, const std::vector<double>& content) {
    Image img(16, 12, layout);
    fill_box(img, {0, 0, 16, 12}, margin);
    fill_box(img, kLogo, content);
    return img;
}

// The palette is attached after filling, so the margin and content values stay plain indices into
// it.
Image palette_logo(std::vector<PaletteEntry> palette, double margin, double content) {
    Image img = logo(Layout::Palette, {margin}, {content});
    img.palette = std::move(palette);
    return img;
}

// One case measured twice: with transparency (output_format "keep") and with the plain colour rule
// ("jpeg").
struct KeepCase {
    const char* name;
    std::function<Image()> make;
    double threshold;
    std::optional<RgbColor> background;
    TrimBox expected_keep;  // with transparency measured
    TrimBox expected_jpeg;  // without: the plain rule, unchanged
};

constexpr TrimBox kWhole{0, 0, 16, 12};
constexpr PaletteEntry kClearBlack{0, 0, 0, 0};
constexpr PaletteEntry kBlack{0, 0, 0, 255};
constexpr PaletteEntry kWhite{255, 255, 255, 255};

// Behind four fully transparent corners what shows is the content, its colour never looked
// at; with a corner visible, or without transparency, the colours decide as always. Palette
// pictures are measured by the colours of their indices.
TEST_F(DetectionFixture, TransparencyMeasuredCases) {
    // The explicit background handed to the cases that check it leaves transparency in control.
    const RgbColor white{255, 255, 255};
    const std::vector<KeepCase> cases = {
        {"RGBA: black logo on transparent black",
         [] { return logo(Layout::RGBA, {0, 0, 0, 0}, {0, 0, 0, 255}); }, 30, {}, kLogo, kWhole},
        {"RGBA: white logo on transparent white",
         [] { return logo(Layout::RGBA, {255, 255, 255, 0}, {255, 255, 255, 255}); }, 30, {},
         kLogo, kWhole},
        {"RGBA: alpha up to the threshold is background, one above is content",
         [] {
             // Logo alpha 31 lies just above 30, so it is content; the shadow rows at alpha 30 are
             // background. Without transparency the corners are black, so the black logo vanishes
             // and the red shadow rows {0, 1, 16, 3} become the box.
             Image img = logo(Layout::RGBA, {0, 0, 0, 0}, {0, 0, 0, 31});
             fill_box(img, {0, 1, 16, 3}, {200, 10, 10, 30});  // a faint shadow
             return img;
         },
         30, {}, kLogo, {0, 1, 16, 3}},
        {"RGBA: threshold 0 keeps every visible pixel",
         [] {
             // Alpha 1 at (14, 10) shows at t = 0, which stretches the box to {4, 3, 15, 11}.
             Image img = logo(Layout::RGBA, {0, 0, 0, 0}, {0, 0, 0, 255});
             img.set_sample(14, 10, 3, 1);
             return img;
         },
         0, {}, {4, 3, 15, 11}, kWhole},
        {"RGBA: an explicit background does not bring the colours back",
         [] { return logo(Layout::RGBA, {0, 0, 0, 0}, {0, 0, 0, 255}); }, 30, white, kLogo,
         kWhole},
        {"RGBA: one visible corner, colours as before",
         [] {
             // An opaque corner means the corners are not all transparent, so colours decide;
             // margin and logo are both black, so nothing differs and the image comes back whole.
             Image img = logo(Layout::RGBA, {0, 0, 0, 0}, {0, 0, 0, 255});
             img.set_sample(15, 0, 3, 255);
             return img;
         },
         30, {}, kWhole, kWhole},
        {"grey + alpha: black on transparent black",
         [] { return logo(Layout::GreyAlpha, {0, 0}, {0, 255}); }, 30, {}, kLogo, kLogo},
        {"palette: opaque black on a transparent black index (a GIF's)",
         [] { return palette_logo({kClearBlack, kBlack}, 0, 1); }, 30, {}, kLogo, kWhole},
        {"palette: an explicit background does not bring the colours back",
         [] { return palette_logo({kClearBlack, kBlack, kWhite}, 0, 1); }, 30, white, kLogo,
         kWhole},
        {"palette: a half-transparent index above the threshold is content",
         [] { return palette_logo({kClearBlack, {0, 0, 0, 31}, {0, 0, 0, 30}}, 0, 1); }, 30, {},
         kLogo, kWhole},
        {"palette: an index as faint as the threshold is background",
         [] { return palette_logo({kClearBlack, {0, 0, 0, 31}, {0, 0, 0, 30}}, 0, 2); }, 30, {},
         kWhole, kWhole},
        {"palette + alpha: the alpha channel decides",
         [] {
             Image img = logo(Layout::PaletteAlpha, {0, 0}, {0, 255});
             img.palette = {kBlack};
             return img;
         },
         30, {}, kLogo, kLogo},
        // Indices 0 to 3, white last: index 0 lies 3 from it, well within the threshold.
        {"palette: four colours with a white margin, measured by colour",
         [] { return palette_logo({kBlack, {255, 0, 0, 255}, {0, 255, 0, 255}, kWhite}, 3, 0); },
         30, {}, kLogo, kWhole},
        {"palette: a title bar whose index lies near the margin's",
         [] {
             // The margin is white at index 0, the logo black at index 50, and the title bar blue
             // at index 20. By colour the blue is far from white, so the box gains rows 1 to 2. By
             // index, 20 lies within 30 of 0, so the bar is background and only index 50 (50 away)
             // stays.
             std::vector<PaletteEntry> palette(64, kBlack);
             palette[0] = kWhite;
             palette[20] = {30, 60, 160, 255};  // the title bar's blue
             Image img = palette_logo(palette, 0, 50);
             fill_box(img, {4, 1, 11, 3}, {20});
             return img;
         },
         30, {}, {4, 1, 11, 9}, kLogo},
        {"palette: colours within the threshold of the corners' colour are background",
         [] {
             // Threshold 1. By colour the corners average 254: 253 (1 away) is background and 251
             // (3 away) is content, giving kLogo. By index the corners average 0.25, floored to 0,
             // so the row of index 2 and the logo of index 3 are both content: {0, 3, 16, 9}.
             std::vector<PaletteEntry> palette = {{254, 254, 254, 255}, kWhite,
                                                  {253, 253, 253, 255}, {251, 251, 251, 255}};
             Image img = palette_logo(palette, 0, 3);
             img.set_sample(15, 11, 0, 1);       // corners 254, 254, 254, 255: 254 on average
             fill_box(img, {0, 5, 16, 6}, {2});  // 253: 1 from it
             return img;
         },
         1, {}, kLogo, {0, 3, 16, 9}},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = c.make();
        DetectionOptions options;
        options.threshold = c.threshold;
        options.background = c.background;
        options.transparency = true;
        EXPECT_EQ(processor.detect_content_box(img, options), c.expected_keep);
        // An explicit background bypasses the corner average, so this round trip is checked only
        // when the corners supply it.
        if (!c.background) {  // the corners' background, handed back in, says the same
            EXPECT_EQ(processor.detect_trim_box(img, processor.detect_background_color(img, options),
                                                options),
                      c.expected_keep);
        }
        settings.output_format = "keep";
        settings.bg_threshold = c.threshold;
        settings.background = background_text(c.background);
        // measure() must reach the same result from Settings alone: "keep" switches transparency
        // on, and background_text stores the optional background.
        EXPECT_EQ(processor.measure(img), c.expected_keep);

        // GreyAlpha and PaletteAlpha throw under the plain rule, which the TwoChannelLayoutsFail
        // test checks.
        if (img.channels() == 2) continue;  // the plain rule refuses two channels
        options.transparency = false;
        settings.output_format = "jpeg";
        EXPECT_EQ(processor.detect_content_box(img, options), c.expected_jpeg);
        EXPECT_EQ(processor.measure(img), c.expected_jpeg);
    }
}

// Specks and the margin apply to what shows as to any content.
TEST_F(DetectionFixture, SpecksAndMarginApplyBehindTransparentCorners) {
    Image rgba = logo(Layout::RGBA, {255, 255, 255, 0}, {0, 0, 0, 255});
    // The speck covers x 13 to 14 at row 10. Without filtering it stretches the box to {4, 3, 15,
    // 11}. With speck_size 2 it is dropped, and margin 1 grows kLogo by one on each side: {3, 2,
    // 12, 10}.
    fill_box(rgba, {13, 10, 15, 11}, {0, 0, 0, 200});  // a visible speck of two pixels
    Image palette = palette_logo({kClearBlack, kBlack}, 0, 1);
    fill_box(palette, {13, 10, 15, 11}, {1});
    for (const Image* img : {&rgba, &palette}) {
        SCOPED_TRACE(layout_name(img->layout()));
        DetectionOptions options;
        options.transparency = true;
        EXPECT_EQ(processor.detect_content_box(*img, options), (TrimBox{4, 3, 15, 11}));
        options.speck_size = 2;
        options.margin = 1;
        EXPECT_EQ(processor.detect_content_box(*img, options), (TrimBox{3, 2, 12, 10}));
    }
}

// Three corners hold index 0 and one holds index 1, whose alpha is 0. With transparency the
// entries' colours are averaged: (3·10 + 11) / 4 = 10.25, (3·20 + 23) / 4 = 20.75, (3·30 + 40) / 4
// = 32.5, all rounded down. One corner is opaque, so the background is not transparent; without
// transparency one index channel is averaged instead.
TEST_F(DetectionFixture, KeepAveragesThePaletteColoursOfTheCorners) {
    Image img = palette_logo({{10, 20, 30, 255}, {11, 23, 40, 0}}, 0, 1);
    img.set_sample(0, 11, 0, 1);
    DetectionOptions options;
    options.transparency = true;
    const BackgroundColor bg = processor.detect_background_color(img, options);
    EXPECT_EQ(bg.count, 3);
    EXPECT_EQ(bg.values, (std::array<double, 3>{10, 20, 32}));  // 10.25, 20.75, 32.5 rounded down
    EXPECT_FALSE(bg.transparent);
    options.transparency = false;  // "jpeg": the indices' average
    EXPECT_EQ(processor.detect_background_color(img, options).count, 1);
}

// A threshold handed in (a window's working value) is the one used, and Settings is not read:
// a stored threshold that is no number, or a different one, changes nothing.
TEST_F(DetectionFixture, GivenThresholdIsUsedInsteadOfTheStoredOne) {
    // 225 lies exactly 30 from the white corners, so 29 and 30 fall on opposite sides of the
    // inclusive bound.
    const Image img = rgb_with_content(10, 10, {2, 2, 5, 5}, {225});  // 30 from the white margin
    const BackgroundColor bg = processor.detect_background_color(img);
    // The stored values cover a non-number, a lower value and a higher one; none may change the
    // result.
    for (const nlohmann::json& stored : {nlohmann::json("wide"), nlohmann::json(0), nlohmann::json(120)}) {
        SCOPED_TRACE(stored.dump());
        settings.bg_threshold = stored;
        EXPECT_EQ(processor.detect_trim_box(img, bg, 29), (TrimBox{2, 2, 5, 5}));
        EXPECT_EQ(processor.detect_trim_box(img, bg, 30), (TrimBox{0, 0, 10, 10}));
    }
    settings.bg_threshold = 29;  // the stored value gives what the same value handed in gives
    EXPECT_EQ(processor.detect_trim_box(img, bg), processor.detect_trim_box(img, bg, 29));
}

// Three white corners and one black one average (3·255 + 0) / 4 = 191.25, floored to 191. White
// lies 64 away and black 191, both above 30, so every pixel is content.
TEST_F(DetectionFixture, CornersAreAveragedNotVoted) {
    Image img = filled_image(10, 10, Layout::RGB, 255);
    fill_box(img, {9, 9, 10, 10}, {0});  // one black corner
    const BackgroundColor bg = processor.detect_background_color(img);
    EXPECT_EQ(bg.count, 3);
    EXPECT_EQ(bg.values, (std::array<double, 3>{191, 191, 191}));
    settings.bg_threshold = 30;
    // White is 64 away from the average: every pixel is content, nothing is trimmed.
    EXPECT_EQ(processor.detect_trim_box(img, bg), (TrimBox{0, 0, 10, 10}));
}

TEST_F(DetectionFixture, AverageIsRoundedDown) {
    Image grey = filled_image(4, 4, Layout::Grey, 10);
    grey.set_sample(3, 3, 0, 13);  // (10 + 10 + 10 + 13) / 4 = 10.75
    EXPECT_EQ(processor.detect_background_color(grey).values[0], 10);
    Image f = filled_image(2, 2, Layout::Float32, -0.5f);
    // The floor of -0.5 is -1, whereas truncation would give 0.
    EXPECT_EQ(processor.detect_background_color(f).values[0], -1);  // floor, not truncation
}

// Under the plain rule both detection and trim_general reject two-channel layouts with ImageError.
TEST_F(DetectionFixture, TwoChannelLayoutsFail) {
    for (Layout layout : {Layout::GreyAlpha, Layout::PaletteAlpha}) {
        const Image img = filled_image(4, 4, layout, 1);
        EXPECT_THROW(processor.detect_background_color(img), ImageError);
        EXPECT_THROW(processor.trim_general(img), ImageError);
    }
}

// trim_general reads the stored threshold and throws std::invalid_argument when it is not a
// number.
TEST_F(DetectionFixture, ThresholdThatIsNoNumberFails) {
    settings.bg_threshold = "wide";
    EXPECT_THROW(processor.trim_general(filled_image(3, 3, Layout::Grey, 0)), std::invalid_argument);
}

TEST_F(DetectionFixture, TrimGeneralCropsToTheBoxInTheSameLayout) {
    // At t = 0 the box is {2, 1, 5}, 4}, so the crop is 3 x 3. Output (0, 0) is source (2, 1) = 9,
    // and output (2, 2) is source (4, 3) = 7.
    Image img = filled_image(8, 6, Layout::Palette, 3);
    img.palette = {{1, 2, 3, 255}};
    fill_box(img, {2, 1, 5, 4}, {9});
    img.set_sample(4, 3, 0, 7);
    settings.bg_threshold = 0;
    const Image out = processor.trim_general(img);
    ASSERT_EQ(out.width(), 3);
    ASSERT_EQ(out.height(), 3);
    EXPECT_EQ(out.layout(), Layout::Palette);
    EXPECT_EQ(out.palette, img.palette);
    EXPECT_EQ(out.sample(0, 0, 0), 9);
    EXPECT_EQ(out.sample(2, 2, 0), 7);
    EXPECT_EQ(img.width(), 8);  // the input is left alone
}

// Cropping in place (the pipeline's road) must give what a copying crop gives, for boxes
// inside the image and for boxes reaching past it.
TEST(ImageCrop, InPlaceCropEqualsCopyingCrop) {
    Image img(7, 5, Layout::RGB);
    // 7 · 5 · 3 = 105 bytes, all below 256, so every byte is distinct and any shifted row or
    // column shows in the comparison.
    for (std::size_t i = 0; i < img.bytes().size(); ++i) img.bytes()[i] = static_cast<std::uint8_t>(i);
    img.comments = {"c"};
    // The last box reaches past the left and bottom edges, and both crop paths must treat it the
    // same way.
    for (const TrimBox& box : {TrimBox{0, 0, 7, 5}, TrimBox{2, 1, 6, 4}, TrimBox{6, 4, 7, 5},
                               TrimBox{-1, 0, 3, 6}}) {
        const Image copied = img.crop(box);
        // Crops a temporary copy, so the rvalue path runs while img stays intact for the next box.
        const Image moved = Image(img).crop(box);
        EXPECT_EQ(moved.width(), copied.width());
        EXPECT_EQ(moved.height(), copied.height());
        EXPECT_EQ(moved.bytes(), copied.bytes());
        EXPECT_EQ(moved.comments, copied.comments);
    }
}

// Reference: the four independent full scans, written the slow and obvious way.
TrimBox full_scan_box(const Image& img) {
    const int w = img.width(), h = img.height();
    auto column_has = [&](int x) {
        for (int y = 0; y < h; ++y)
            if (img.sample(x, y, 0) != 0) return true;
        return false;
    };
    auto row_has = [&](int y) {
        for (int x = 0; x < w; ++x)
            if (img.sample(x, y, 0) != 0) return true;
        return false;
    };
    TrimBox box{0, 0, w, h};
    for (int x = 0; x < w; ++x) if (column_has(x)) { box.left = x; break; }
    for (int x = w - 1; x >= 0; --x) if (column_has(x)) { box.right = x + 1; break; }
    for (int y = 0; y < h; ++y) if (row_has(y)) { box.top = y; break; }
    for (int y = h - 1; y >= 0; --y) if (row_has(y)) { box.bottom = y + 1; break; }
    return box;
}

// The narrowed scans must give what four full scans give, on every shape of content.
TEST_F(DetectionFixture, NarrowedScansMatchFullScans) {
    settings.bg_threshold = 0;
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so every run tests the same 300 images;
    // the comma expression stores the new seed, then yields (seed >> 16) % n.
    auto next = [&](unsigned n) { return seed = seed * 1103515245u + 12345u, (seed >> 16) % n; };
    for (int round = 0; round < 300; ++round) {
        Image img = filled_image(23, 17, Layout::Grey, 0);
        // 0 to 4 dots; with 0 the image is all background and both methods must return it whole.
        const unsigned dots = next(5);
        for (unsigned i = 0; i < dots; ++i) {
            // x runs from 1 to 21 and never reaches columns 0 or 22, so all four corners stay 0
            // and the background is always 0.
            const int x = static_cast<int>(next(21)) + 1;  // corners stay background
            const int y = static_cast<int>(next(17));
            img.set_sample(x, y, 0, 1);
        }
        EXPECT_EQ(processor.detect_trim_box(img, processor.detect_background_color(img)),
                  full_scan_box(img));
    }
}

}  // namespace
}  // namespace velmora

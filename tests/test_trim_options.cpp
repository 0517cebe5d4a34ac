// The detection options: margin, specks, an explicit background and the sides to trim.
#include <gtest/gtest.h>

#include <functional>
#include <queue>

#include "engine/log_sink.h"
#include "engine/processor.h"
#include "engine/save_manager.h"
#include "engine/settings.h"
#include "test_support.h"

namespace velmora {
namespace {

using test::fill_box;
using test::filled_image;

// Each test gets a fresh temporary directory with settings.json inside it. Members are built in
// the order they are declared, so dir must come before settings, which asks it for a path.
// Settings, save_manager and log must all exist before processor takes them.
struct TrimOptionsFixture : ::testing::Test {
    test::TempDir dir;
    Settings settings{dir.file("settings.json")};
    SaveManager save_manager{settings};
    MemoryLogSink log;
    Processor processor{settings, save_manager, log, dir.str()};
};

// Prints a box as left,top,right,bottom, so a failed EXPECT_EQ also shows the box that was found.
std::string text_of(const TrimBox& b) {
    return std::to_string(b.left) + "," + std::to_string(b.top) + "," + std::to_string(b.right) +
           "," + std::to_string(b.bottom);
}

// White 30 x 20 with black content at (10, 6)-(20, 14).
Image page() {
    // Boxes passed to fill_box stop before right and bottom, so the content covers columns 10 to
    // 19 and rows 6 to 13.
    Image img = filled_image(30, 20, Layout::RGB, 255);
    fill_box(img, {10, 6, 20, 14}, {0});
    return img;
}

// `page` with a speck of `pixels` in a row starting at (x, y).
Image page_with_speck(int x, int y, int pixels) {
    Image img = page();
    // The speck is one row tall. For example, (2, 2, 3) blackens columns 2, 3 and 4 of row 2.
    fill_box(img, {x, y, x + pixels, y + 1}, {0});
    return img;
}

// Starts from the default DetectionOptions and applies one lambda, so each case states only the
// fields it changes.
DetectionOptions with(std::function<void(DetectionOptions&)> set) {
    DetectionOptions options;
    set(options);
    return options;
}

// make builds a new image for each case. expected is in TrimBox order left, top, right, bottom,
// with right and bottom exclusive.
struct OptionCase {
    const char* name;
    std::function<Image()> make;
    DetectionOptions options;
    TrimBox expected;
};

TEST_F(TrimOptionsFixture, EachOptionAndTheCombinationsThatMeet) {
    const RgbColor white{255, 255, 255};
    // Worked margins: margin 3 gives 10-3, 6-3, 20+3, 14+3 = 7,3,23,17. Margin 8 gives 2, then 6-8
    // clamped to 0, then 28, then 22 clamped to 20. A margin of 2147483647 must still give the
    // whole image, although adding it to 20 does not fit in an int. A group no larger than
    // speck_size is dropped: 3 pixels stay out at speck_size 3 and stay in at 2. Groups are
    // 8-connected, so (20, 14) joins the content through (19, 13), while (21, 15) touches nothing
    // and is dropped.
    const std::vector<OptionCase> cases = {
        {"defaults: the plain box", page, {}, {10, 6, 20, 14}},
        {"margin grows every side", page, with([](auto& o) { o.margin = 3; }), {7, 3, 23, 17}},
        {"margin clamped to the image", page, with([](auto& o) { o.margin = 8; }), {2, 0, 28, 20}},
        {"a huge margin keeps the whole image", page,
         with([](auto& o) { o.margin = 2147483647; }), {0, 0, 30, 20}},
        {"speck of 3 with speck_size 3 is left out", [] { return page_with_speck(2, 2, 3); },
         with([](auto& o) { o.speck_size = 3; }), {10, 6, 20, 14}},
        {"speck of 3 with speck_size 2 is content", [] { return page_with_speck(2, 2, 3); },
         with([](auto& o) { o.speck_size = 2; }), {2, 2, 20, 14}},
        {"speck without speck_size stops the scan", [] { return page_with_speck(2, 2, 1); }, {},
         {2, 2, 20, 14}},
        {"a speck touching content diagonally belongs to it",
         [] { return page_with_speck(20, 14, 1); }, with([](auto& o) { o.speck_size = 8; }),
         {10, 6, 21, 15}},
        {"a speck one pixel off the content is left out",
         [] { return page_with_speck(21, 15, 1); }, with([](auto& o) { o.speck_size = 8; }),
         {10, 6, 20, 14}},
        {"diagonal pixels are one group",
         [] {
             // Four pixels on a diagonal, (2,2) to (5,5), form one group of 4, which is more than
             // speck_size 3, so they stay content.
             Image img = page();
             for (int i = 0; i < 4; ++i) fill_box(img, {2 + i, 2 + i, 3 + i, 3 + i}, {0});
             return img;
         },
         with([](auto& o) { o.speck_size = 3; }), {2, 2, 20, 14}},
        {"speck in the corner region on the bottom right",
         [] { return page_with_speck(26, 18, 2); }, with([](auto& o) { o.speck_size = 2; }),
         {10, 6, 20, 14}},
        {"margin after specks: around the content only",
         [] { return page_with_speck(1, 1, 2); },
         with([](auto& o) { o.speck_size = 2; o.margin = 2; }), {8, 4, 22, 16}},
        {"content that is all specks comes back whole",
         [] {
             // The groups have 2 and 1 pixels, both within speck_size 2. With nothing left as
             // content, the expected box is the whole image.
             Image img = filled_image(30, 20, Layout::RGB, 255);
             fill_box(img, {3, 3, 5, 4}, {0});
             fill_box(img, {20, 12, 21, 13}, {0});
             return img;
         },
         with([](auto& o) { o.speck_size = 2; }), {0, 0, 30, 20}},
        {"a side left out keeps its edge", page,
         with([](auto& o) { o.sides.left = false; }), {0, 6, 20, 14}},
        {"only top and bottom", page,
         with([](auto& o) { o.sides = {true, false, true, false}; }), {0, 6, 30, 14}},
        {"no side at all", page, with([](auto& o) { o.sides = {false, false, false, false}; }),
         {0, 0, 30, 20}},
        {"a side left out with a margin", page,
         with([](auto& o) { o.sides.top = false; o.margin = 2; }), {8, 0, 22, 16}},
        {"explicit background where a corner is dark",
         [] {
             // The dark block covers the bottom-right corner. With white given as the background
             // it is content, so right and bottom reach 30 and 20.
             Image img = page();
             fill_box(img, {27, 17, 30, 20}, {0});  // a page number in the corner
             return img;
         },
         with([white](auto& o) { o.background = white; }), {10, 6, 30, 20}},
        {"explicit background on grey compares with the luma",
         [] {
             // The grey fill equals the luma of the given background, so it is background. The
             // black pixel at (0,0) and the block at 100 differ by more than 10, so together they
             // give 0,0,8,6.
             Image img = filled_image(20, 10, Layout::Grey, 143);  // luma of (200, 130, 60)
             fill_box(img, {0, 0, 1, 1}, {0});
             fill_box(img, {5, 3, 8, 6}, {100});
             return img;
         },
         with([](auto& o) { o.background = RgbColor{200, 130, 60}; o.threshold = 10; }),
         {0, 0, 8, 6}},
        {"explicit background on bilevel: white by luma",
         [] {
             // With background luma 200 and threshold 0, the expected box treats the white pixels
             // as background and only the black top row and block as content.
             Image img = filled_image(20, 10, Layout::Bilevel, 255);
             fill_box(img, {0, 0, 20, 1}, {0});  // a black top row spoils the corners
             fill_box(img, {5, 4, 9, 7}, {0});
             return img;
         },
         with([](auto& o) { o.background = RgbColor{200, 200, 200}; o.threshold = 0; }),
         {0, 0, 20, 7}},
        {"explicit background on palette compares each index's colour",
         [] {
             // Index 1 is (250,250,250), the fill. Index 2 is pure white. Both are expected as
             // background at threshold 5. Index 9 has no entry and is expected as content, which
             // is where right 11 and bottom 8 come from.
             Image img = filled_image(12, 8, Layout::Palette, 1);
             img.palette = {{0, 0, 0, 255}, {250, 250, 250, 255}, {255, 255, 255, 255}};
             fill_box(img, {0, 0, 2, 2}, {2});   // another white index: background
             fill_box(img, {4, 3, 6, 5}, {0});   // black: content
             fill_box(img, {10, 7, 11, 8}, {9}); // no palette entry: content
             return img;
         },
         with([white](auto& o) { o.background = white; o.threshold = 5; }), {4, 3, 11, 8}},
        {"explicit background on RGBA ignores alpha",
         [] {
             // The whole image is white with alpha 0 and is still expected as background. Only the
             // opaque black pixels set the box 0,0,5,4.
             Image img = filled_image(12, 8, Layout::RGBA, 255);
             fill_box(img, {0, 0, 12, 8}, {255, 255, 255, 0});
             fill_box(img, {0, 0, 1, 1}, {0, 0, 0, 255});
             fill_box(img, {3, 2, 5, 4}, {0, 0, 0, 255});
             return img;
         },
         with([white](auto& o) { o.background = white; }), {0, 0, 5, 4}},
        {"explicit background on grey + alpha: measured, not refused",
         [] {
             // Contrast with the settings test further down, where measure refuses GreyAlpha when
             // no background is given.
             Image img = filled_image(10, 10, Layout::GreyAlpha, 255);
             fill_box(img, {2, 3, 4, 5}, {0, 255});
             return img;
         },
         with([white](auto& o) { o.background = white; }), {2, 3, 4, 5}},
        {"CMYK keeps the corners' rule",
         [] {
             // The background is given as black and the fill is 0, yet only the block at 200 is
             // content. The expected box shows that CMYK images keep finding their background from
             // the corners.
             Image img = filled_image(10, 10, Layout::CMYK, 0);
             fill_box(img, {4, 5, 6, 7}, {200, 0, 0, 0});
             return img;
         },
         with([](auto& o) { o.background = RgbColor{0, 0, 0}; }), {4, 5, 6, 7}},
        {"16-bit grey: the luma scaled to 16 bits",
         [] {
             // White scales to 65535. 65000 is 535 away, which is more than the threshold of 500,
             // so it counts as content, and so does the black (0,0).
             Image img = filled_image(10, 10, Layout::Grey16, 65535);
             fill_box(img, {0, 0, 1, 1}, {0});
             fill_box(img, {5, 5, 6, 6}, {65000});
             return img;
         },
         with([white](auto& o) { o.background = white; o.threshold = 500; }), {0, 0, 6, 6}},
        {"16-bit RGBA: the colour scaled to 16 bits, alpha ignored",
         [] {
             Image img = filled_image(10, 10, Layout::RGBA16, 65535);
             fill_box(img, {0, 0, 10, 10}, {65535, 65535, 65535, 0});
             // Green at 64000 is 1535 below 65535, so the pixel counts as content. The transparent
             // white fill counts as background.
             fill_box(img, {3, 2, 5, 4}, {65535, 64000, 65535, 65535});
             return img;
         },
         with([white](auto& o) { o.background = white; o.threshold = 500; }), {3, 2, 5, 4}},
        {"16-bit grey + alpha: the luma scaled to 16 bits",
         [] {
             Image img = filled_image(10, 10, Layout::GreyAlpha16, 65535);
             fill_box(img, {2, 3, 4, 5}, {64000, 65535});
             return img;
         },
         with([white](auto& o) { o.background = white; o.threshold = 500; }), {2, 3, 4, 5}},
    };
    // SCOPED_TRACE adds the case name to any failure raised inside this loop iteration.
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image img = c.make();
        const TrimBox box = processor.detect_content_box(img, c.options);
        EXPECT_EQ(box, c.expected) << text_of(box);
    }
}

// With a speck size, a corner pixel that is itself a speck (its group of pixels within the
// threshold of its colour holds at most speck_size) leaves the corners' average.
TEST_F(TrimOptionsFixture, ASpeckOnACornerLeavesTheBackground) {
    // dusty returns an image factory: the page, then each dust box filled with level (black unless
    // given).
    const auto dusty = [](std::vector<TrimBox> dust, double level = 0) {
        return [dust, level] {
            Image img = page();
            for (const TrimBox& d : dust) fill_box(img, d, {level});
            return img;
        };
    };
    // Shorthand for options that change only speck_size.
    const auto specks = [](int n) { return with([n](auto& o) { o.speck_size = n; }); };
    // Expected boxes: a one-pixel speck on a corner drops out of the average, so the white corners
    // give the plain content box. Without speck_size the dark pixel enters the average and the
    // whole image comes back. A 2x2 mark is 4 pixels: it stays at speck_size 3 and leaves at
    // speck_size 4. When every corner is a speck, none would be left, so the plain average of all
    // four is used.
    const std::vector<OptionCase> cases = {
        {"dust on the top-left corner, speck_size 1", dusty({{0, 0, 1, 1}}), specks(1), {10, 6, 20, 14}},
        {"the same without speck_size: the plain average", dusty({{0, 0, 1, 1}}), {}, {0, 0, 30, 20}},
        {"dust on two corners", dusty({{0, 0, 1, 1}, {29, 19, 30, 20}}), specks(1), {10, 6, 20, 14}},
        {"a corner mark larger than speck_size stays in the average", dusty({{0, 0, 2, 2}}),
         specks(3), {0, 0, 30, 20}},
        {"the same mark at speck_size 4 leaves it", dusty({{0, 0, 2, 2}}), specks(4), {10, 6, 20, 14}},
        {"dust on every corner: the plain average",
         dusty({{0, 0, 1, 1}, {29, 0, 30, 1}, {0, 19, 1, 20}, {29, 19, 30, 20}}), specks(1),
         {0, 0, 30, 20}},
        // Two greys 20 apart are one group under the threshold of 30 (though both differ from
        // the white): a group of 2.
        {"a corner's group takes the pixels within the threshold of its colour",
         [] {
             Image img = page();
             // Greys 200 and 180 at (0,0) and (1,0) form a group of 2. At speck_size 1 they stay
             // in the average, and the expected left and top edges reach them.
             fill_box(img, {0, 0, 1, 1}, {200});
             fill_box(img, {1, 0, 2, 1}, {180});
             return img;
         },
         specks(1), {0, 0, 20, 14}},
        {"the same group of 2 at speck_size 2",
         [] {
             Image img = page();
             fill_box(img, {0, 0, 1, 1}, {200});
             fill_box(img, {1, 0, 2, 1}, {180});
             return img;
         },
         specks(2), {10, 6, 20, 14}},
        {"an explicit background never looks at the corners", dusty({{0, 0, 1, 1}}),
         with([](auto& o) { o.speck_size = 1; o.background = RgbColor{0, 0, 0}; }), {0, 0, 30, 20}},
        {"a 1 x 1 picture", [] { return filled_image(1, 1, Layout::RGB, 9); }, specks(5), {0, 0, 1, 1}},
        // Transparent corners hiding a different colour in every pixel are one group: the
        // visible dust on the fourth corner leaves, the other three make the background
        // transparent.
        {"transparent corners are one group whatever they hide",
         [] {
             // Every pixel is transparent and hides red 255 or 0 in a checkerboard. The opaque
             // white at (0,0) is the only visible dust.
             Image img = filled_image(30, 20, Layout::RGBA, 0);
             for (int y = 0; y < 20; ++y)
                 for (int x = 0; x < 30; ++x)
                     fill_box(img, {x, y, x + 1, y + 1}, {(x + y) % 2 ? 0.0 : 255.0, 0, 0, 0});
             fill_box(img, {10, 6, 20, 14}, {0, 0, 0, 255});
             fill_box(img, {0, 0, 1, 1}, {255, 255, 255, 255});
             return img;
         },
         with([](auto& o) { o.speck_size = 1; o.transparency = true; }), {10, 6, 20, 14}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TrimBox box = processor.detect_content_box(c.make(), c.options);
        EXPECT_EQ(box, c.expected) << text_of(box);
    }
    // Without a number for the threshold there is no group to find: the threshold's problem
    // is what the detection reports.
    DetectionOptions broken = specks(1);
    // Any text will do here: the test checks only that a set threshold_problem makes the detection
    // throw std::invalid_argument.
    broken.threshold_problem = "bg_threshold is no number";
    EXPECT_THROW(processor.detect_content_box(dusty({{0, 0, 1, 1}})(), broken), std::invalid_argument);
}

// The sides are those of the picture as shown: on a picture stored turned, "top" is the
// stored side that is shown on top.
TEST_F(TrimOptionsFixture, SidesFollowTheOrientation) {
    // Runs each orientation from 1 to 8 with each single side switched off.
    const TrimBox content{10, 6, 20, 14};
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        Image img = page();
        img.display.orientation = orientation;
        // Orientations 5 to 8 swap width and height, so the shown picture is 20 x 30.
        const bool swap = orientation >= 5;
        const int sw = swap ? 20 : 30, sh = swap ? 30 : 20;  // the size as shown
        // The content as shown: the shown picture turned back is the stored one.
        const int back = orientation == 6 ? 8 : orientation == 8 ? 6 : orientation;
        const TrimBox shown_content = stored_box_of_displayed(content, sw, sh, back);
        for (int side = 0; side < 4; ++side) {
            DetectionOptions options;
            TrimBox expected = shown_content;
            // Switching off a side moves the expected shown edge to the shown picture's border.
            // The result is then mapped back to stored coordinates with the real orientation.
            if (side == 0) options.sides.top = false, expected.top = 0;
            if (side == 1) options.sides.right = false, expected.right = sw;
            if (side == 2) options.sides.bottom = false, expected.bottom = sh;
            if (side == 3) options.sides.left = false, expected.left = 0;
            EXPECT_EQ(processor.detect_content_box(img, options),
                      stored_box_of_displayed(expected, 30, 20, orientation))
                << "side " << side;
        }
    }
}

// Reference for specks: every 8-connected group of differing pixels found whole, the box
// drawn around the groups larger than the limit.
TrimBox reference_box(const Image& img, int limit) {
    // Treats any nonzero channel-0 sample as differing from the background. This matches the tests
    // below, which use a 0 fill and threshold 0.
    const int w = img.width(), h = img.height();
    std::vector<int> group_size(static_cast<std::size_t>(w) * h, 0);
    std::vector<int> group_of(group_size.size(), -1);
    std::vector<int> sizes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A pixel with a group id was already reached from an earlier start, so it is skipped
            // rather than counted again.
            if (img.sample(x, y, 0) == 0 || group_of[y * w + x] >= 0) continue;
            const int id = static_cast<int>(sizes.size());
            sizes.push_back(0);
            std::queue<std::pair<int, int>> todo;
            todo.push({x, y});
            // Ids are set when a pixel is queued, not when it is taken out. So no pixel enters the
            // queue twice, and sizes[id] counts each pixel once.
            group_of[y * w + x] = id;
            while (!todo.empty()) {
                const auto [cx, cy] = todo.front();
                todo.pop();
                ++sizes[id];
                // All 8 neighbours, diagonals included. The centre pixel already has its id and is
                // skipped by the group_of test.
                for (int ny = cy - 1; ny <= cy + 1; ++ny)
                    for (int nx = cx - 1; nx <= cx + 1; ++nx)
                        if (nx >= 0 && ny >= 0 && nx < w && ny < h && img.sample(nx, ny, 0) != 0 &&
                            group_of[ny * w + nx] < 0) {
                            group_of[ny * w + nx] = id;
                            todo.push({nx, ny});
                        }
            }
        }
    // Starts inverted. right stays 0 only if no group is larger than limit, and then the whole
    // image is returned.
    TrimBox box{w, h, 0, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (group_of[y * w + x] >= 0 && sizes[group_of[y * w + x]] > limit) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
    if (box.right == 0) return {0, 0, w, h};
    return box;
}

// The bounded fills must give what finding every group whole gives, whatever the shapes.
TEST_F(TrimOptionsFixture, SpeckFilterMatchesWholeGroups) {
    // A fixed seed makes the 400 rounds repeat from run to run. next returns (seed >> 16) % n, so
    // next(n) lies in 0..n-1.
    unsigned seed = 4242;
    auto next = [&](unsigned n) { return seed = seed * 1103515245u + 12345u, (seed >> 16) % n; };
    for (int round = 0; round < 400; ++round) {
        Image img = filled_image(25, 19, Layout::Grey, 0);
        const unsigned dots = next(40);
        for (unsigned i = 0; i < dots; ++i)
            img.set_sample(static_cast<int>(next(23)) + 1, static_cast<int>(next(19)), 0, 1);
        DetectionOptions options;
        options.threshold = 0;
        // speck_size ranges from 0 to 5, so 0 also checks that without speck filtering every dot
        // counts.
        options.speck_size = static_cast<int>(next(6));
        SCOPED_TRACE(round);
        EXPECT_EQ(processor.detect_content_box(img, options), reference_box(img, options.speck_size));
    }
}

// The same with shapes as large as the limit and larger: discs, slanted strokes and blocks
// among dots, where the side scans move out row after row along one shape and the fills
// meet groups of exactly the limit.
TEST_F(TrimOptionsFixture, SpeckFilterMatchesWholeGroupsOfAnySize) {
    unsigned seed = 977;
    auto next = [&](unsigned n) { return seed = seed * 1103515245u + 12345u, (seed >> 16) % n; };
    for (int round = 0; round < 300; ++round) {
        // Width ranges from 30 to 69 and height from 20 to 59.
        const int w = 30 + static_cast<int>(next(40)), h = 20 + static_cast<int>(next(40));
        Image img = filled_image(w, h, Layout::Grey, 0);
        const auto dot = [&](int x, int y) {
            // The outer border is never set, so the corners give a background of 0 in every round.
            if (x > 0 && y > 0 && x < w - 1 && y < h - 1) img.set_sample(x, y, 0, 1);  // corners stay 0
        };
        std::vector<int> sizes;  // of the blocks, so limits can meet them exactly
        for (unsigned shape = next(4) + 1; shape > 0; --shape) {
            const int cx = static_cast<int>(next(w)), cy = static_cast<int>(next(h));
            const int r = 1 + static_cast<int>(next(12));
            switch (next(3)) {
                case 0:  // a disc
                    for (int y = cy - r; y <= cy + r; ++y)
                        for (int x = cx - r; x <= cx + r; ++x)
                            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) dot(x, y);
                    break;
                case 1:  // a stroke slanted one way or the other
                    // Draws one dot per row for 3r rows. Each dot is offset i/2 from cx, on a side
                    // picked anew for each row.
                    for (int i = 0; i < 3 * r; ++i) dot(cx + (next(2) ? i : -i) / 2, cy + i);
                    break;
                default:  // a block
                    for (int y = cy; y < cy + r; ++y)
                        for (int x = cx; x < cx + r; ++x) dot(x, y);
                    // r*r is the block's size when it lies inside the border and touches no other
                    // shape.
                    sizes.push_back(r * r);
            }
        }
        for (unsigned i = next(30); i > 0; --i) dot(static_cast<int>(next(w)), static_cast<int>(next(h)));
        DetectionOptions options;
        options.threshold = 0;
        // About half the time the limit is a block's size, to test groups of exactly the limit.
        // Otherwise it is any value from 0 to 149.
        options.speck_size = !sizes.empty() && next(2) ? sizes[next(static_cast<unsigned>(sizes.size()))]
                                                       : static_cast<int>(next(150));
        SCOPED_TRACE(::testing::Message() << "round " << round << ", speck_size " << options.speck_size);
        EXPECT_EQ(processor.detect_content_box(img, options), reference_box(img, options.speck_size));
    }
}

TEST_F(TrimOptionsFixture, DefaultOptionsFromSettingsAreThePlainDetection) {
    // A threshold of 12 with every other setting at its default must give options that differ from
    // the defaults only in threshold.
    settings.bg_threshold = 12;
    const DetectionOptions options = detection_options_from(settings);
    EXPECT_EQ(options, with([](auto& o) { o.threshold = 12; }));
    // A threshold that is not a number is not refused when set. It shows up only when measure
    // runs.
    settings.bg_threshold = "wide";
    // The background is found first: a two-channel image fails for its layout, not the value.
    EXPECT_THROW(processor.measure(filled_image(3, 3, Layout::GreyAlpha, 0)), ImageError);
    // On Grey, the layout passes, so the bad threshold is what throws.
    EXPECT_THROW(processor.measure(filled_image(3, 3, Layout::Grey, 0)),
                 std::invalid_argument);
}

// What the settings hold reaches the detection, also after a save and a fresh load.
TEST_F(TrimOptionsFixture, EveryStoredOptionReachesTheDetection) {
    // Worked case: the fill is 240, which equals the stored background. The one-pixel speck at
    // (25,2) is within speck_size 8 and is dropped. Margin 5 gives left 10-5=5 and top 6-5=1.
    // Right and bottom are not trimmed sides, so they stay at 30 and 20.
    settings.margin = 5;
    settings.speck_size = "8";
    settings.background = "#F0F0F0";
    settings.trim_sides = "left, top";
    settings.save();
    DetectionOptions expected;
    expected.margin = 5;
    expected.speck_size = 8;
    expected.background = RgbColor{240, 240, 240};
    // TrimSides is ordered top, right, bottom, left, so "left, top" sets the first and last.
    expected.sides = {true, false, false, true};
    EXPECT_EQ(detection_options_from(settings), expected);
    // Builds a fresh Settings from the same file, so the values must come back from what save
    // wrote.
    EXPECT_EQ(detection_options_from(Settings(settings.path)), expected);
    // And the batch measures with them.
    Image img = filled_image(30, 20, Layout::RGB, 240);
    fill_box(img, {10, 6, 20, 14}, {0});
    fill_box(img, {25, 2, 26, 3}, {0});  // a speck
    EXPECT_EQ(processor.measure(img), (TrimBox{5, 1, 30, 20}));
}

TEST(TrimOptionsText, SidesParseAndPrint) {
    struct Case {
        const char* text;
        std::optional<TrimSides> sides;  // nullopt: refused
    };
    // Names are lowercase and comma-separated, with spaces allowed after commas. An empty text
    // means no sides. An empty item, an unknown name, a capital letter or a trailing comma is
    // refused.
    const Case cases[] = {
        {"top,right,bottom,left", TrimSides{}},
        {"left, top", TrimSides{true, false, false, true}},
        {"bottom", TrimSides{false, false, true, false}},
        {"", TrimSides{false, false, false, false}},
        {"top,,left", std::nullopt},
        {"up", std::nullopt},
        {"Top", std::nullopt},
        {"top,", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.sides) {
            EXPECT_THROW(parse_trim_sides(c.text), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(parse_trim_sides(c.text), *c.sides);
        // Printing and parsing again must give the same sides back.
        EXPECT_EQ(parse_trim_sides(trim_sides_text(*c.sides)), *c.sides);
    }
    EXPECT_EQ(trim_sides_text(TrimSides{}), "top,right,bottom,left");
}

TEST(TrimOptionsText, BackgroundParsesAndPrints) {
    // "corners" means no fixed colour: the background is found from the corners.
    EXPECT_EQ(parse_background("corners"), std::nullopt);
    // Hex digits are read in either case, and background_text writes them in lowercase.
    EXPECT_EQ(parse_background("#FfA001"), (RgbColor{255, 160, 1}));
    EXPECT_EQ(background_text(RgbColor{255, 160, 1}), "#ffa001");
    EXPECT_EQ(background_text(std::nullopt), "corners");
    // Only "corners" exactly, or '#' followed by six hex digits, is accepted. "Corners" with a
    // capital is refused.
    for (const char* bad : {"", "white", "#fff", "ffffff", "#gggggg", "#1234567", "Corners"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_background(bad), std::invalid_argument);
    }
    // White comes out at exactly 255. (200,130,60) gives 142.95, which rounds to 143.
    EXPECT_EQ(luma_of({255, 255, 255}), 255);
    EXPECT_EQ(luma_of({200, 130, 60}), 143);  // 59.8 + 76.31 + 6.84 = 142.95
}

}  // namespace
}  // namespace velmora

/*
 * Checks cover scaling with libvips: scaled_size's box-then-aspect arithmetic, and scale_cover's
 * handling of formats, alpha, deep samples, CMYK, covers that already fit, and unusable input. A
 * global gtest environment initialises libvips once before any test runs. Small helpers build
 * synthetic images (a diagonal ramp or a solid colour), encode them in memory with a chosen
 * suffix, and decode or identify the output, so every case runs without fixture files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <vips/vips8>

#include "covers/covers_internal.h"

namespace covers = tomekeep_core::covers;
using vips::VImage;

namespace {

class Vips : public ::testing::Environment {
public:
    // VIPS_INIT returns 0 on success. Asserting it stops the run before any test uses an
    // uninitialised library.
    void SetUp() override { ASSERT_EQ(VIPS_INIT("covers_scale_test"), 0); }
};
// gtest takes ownership of the environment. The static initialiser exists only to register it
// before the tests run.
const auto* const kVips = ::testing::AddGlobalTestEnvironment(new Vips);

covers::Bytes encode(const VImage& image, const char* suffix) {
    void* buffer = nullptr;
    size_t length = 0;
    // libvips allocates the encoded buffer; it is copied into Bytes and then released with g_free.
    image.write_to_buffer(suffix, &buffer, &length);
    covers::Bytes out(static_cast<std::uint8_t*>(buffer),
                      static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

// A w x h sRGB image with a diagonal ramp, so resizing has something to smooth.
VImage ramp(int w, int h) {
    // Band 0 of xyz is the x coordinate and band 1 is y. For example, pixel (0,0) gives sum 0, so
    // the pixel is (0,0,255), and sum approaches 255 toward the bottom-right corner.
    VImage xy = VImage::xyz(w, h);
    VImage sum = (xy[0] * (255.0 / w) + xy[1] * (255.0 / h)) / 2;
    return sum.bandjoin({sum, 255 - sum})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage solid(int w, int h, const std::vector<double>& pixel, VipsBandFormat format,
             VipsInterpretation interpretation) {
    // Adding a vector to the one-band black image gives one band per element, so {r,g,b,a} yields
    // four bands before the cast and the interpretation tag.
    return (VImage::black(w, h) + pixel)
        .cast(format)
        .copy(VImage::option()->set("interpretation", interpretation));
}

// Returns the name of the libvips loader that would read the bytes, or an empty string when none
// matches.
std::string loader_of(const covers::Bytes& bytes) {
    const char* name = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    return name != nullptr ? name : "";
}

VImage decode(const covers::Bytes& bytes) {
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "");
}

// For 1000x1500 inside 187x240, the width ratio 0.187 is larger than the height ratio 0.16, so
// height limits: 1500*0.16 gives 240, and 1000*0.16 gives 160. Extreme shapes never drop below 1
// pixel, and a 1-pixel width is not enlarged.
TEST(ScaledSize, BoxThenAspectFit) {
    struct Case {
        std::uint32_t w, h, want_w, want_h;
    } cases[] = {
        {188, 240, 186, 238},  // box 187 x 238, then the aspect kept inside it
        {333, 1000, 79, 237},  // box 79 x 240
        {1000, 1500, 160, 240}, {600, 800, 180, 240}, {500, 500, 187, 187},
        {10000, 10, 187, 1},    {1, 100000, 1, 240},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(covers::scaled_size(c.w, c.h, 187, 240), (covers::CoverSize{c.want_w, c.want_h}))
            << c.w << "x" << c.h;
    }
}

TEST(ScaleCover, ReducesToTheComputedSizeAsJpeg) {
    struct Case {
        int w, h, want_w, want_h;
    } cases[] = {{188, 240, 186, 238}, {333, 1000, 79, 237}, {1000, 1500, 160, 240},
                 {600, 800, 180, 240}, {500, 500, 187, 187}, {10000, 10, 187, 1}};
    for (const auto& c : cases) {
        // The source is always JPEG here; the output must be JPEG at the size scaled_size
        // computes.
        auto out = covers::scale_cover(encode(ramp(c.w, c.h), ".jpg"), 187, 240);
        ASSERT_TRUE(out) << c.w << "x" << c.h;
        EXPECT_EQ(loader_of(*out), "VipsForeignLoadJpegBuffer");
        VImage image = decode(*out);
        EXPECT_EQ(image.width(), c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(image.height(), c.want_h) << c.w << "x" << c.h;
    }
}

TEST(ScaleCover, AcceptedFormatsAreScaled) {
    VImage image = solid(400, 400, {40, 160, 220}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
    // A 400x400 source fits 187x187 in every accepted format, and each output is three-band
    // colour.
    for (const char* suffix : {".jpg", ".png", ".gif", ".webp", ".tif"}) {
        auto out = covers::scale_cover(encode(image, suffix), 187, 240);
        ASSERT_TRUE(out) << suffix;
        VImage scaled = decode(*out);
        EXPECT_EQ(scaled.width(), 187) << suffix;
        EXPECT_EQ(scaled.bands(), 3) << suffix;
        // (93,93) is near the centre of the 187x187 output; a tolerance of 8 allows for JPEG loss.
        auto px = scaled.getpoint(93, 93);
        EXPECT_NEAR(px[0], 40, 8) << suffix;
        EXPECT_NEAR(px[1], 160, 8) << suffix;
        EXPECT_NEAR(px[2], 220, 8) << suffix;
    }
}

// Inputs already within the limits come back unchanged, not re-encoded, so the small PNG stays a
// PNG.
TEST(ScaleCover, FittingCoverComesBackByteForByte) {
    auto exact = encode(ramp(187, 240), ".jpg");
    auto small_png = encode(ramp(50, 60), ".png");
    EXPECT_EQ(covers::scale_cover(exact, 187, 240), exact);
    EXPECT_EQ(covers::scale_cover(small_png, 187, 240), small_png);
}

// The alpha band is dropped rather than composited, so the stored red survives even though every
// pixel is fully transparent.
TEST(ScaleCover, TransparentAreasShowTheirStoredColour) {
    // Pure red everywhere, fully transparent: blending would give black or white.
    VImage rgba = solid(400, 400, {255, 0, 0, 0}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_sRGB);
    auto out = covers::scale_cover(encode(rgba, ".png"), 187, 240);
    ASSERT_TRUE(out);
    EXPECT_EQ(loader_of(*out), "VipsForeignLoadJpegBuffer");
    VImage image = decode(*out);
    EXPECT_EQ(image.bands(), 3);
    auto px = image.getpoint(90, 90);
    EXPECT_GT(px[0], 230);
    EXPECT_LT(px[1], 30);
    EXPECT_LT(px[2], 30);
}

// 16-bit values become 8-bit: 30000/65535*255 is about 116.7, giving 117, and grey 40000 gives
// about 155.6, giving 156, with alpha dropped to one band. Linear float 0.5 becomes about 188
// after sRGB encoding.
TEST(ScaleCover, DeepSamplesKeepTheirColours) {
    struct Case {
        const char* name;
        VImage image;
        const char* suffix;
        std::vector<double> want;
    } cases[] = {
        {"png16",
         solid(300, 300, {30000, 10000, 50000}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_RGB16),
         ".png",
         {117, 39, 195}},
        {"grey16_alpha",
         solid(300, 300, {40000, 0}, VIPS_FORMAT_USHORT, VIPS_INTERPRETATION_GREY16),
         ".png",
         {156}},
        // Float RGB is linear light from 0 to 1.
        {"float_tiff",
         solid(300, 300, {0.5, 0.2, 0.05}, VIPS_FORMAT_FLOAT, VIPS_INTERPRETATION_scRGB),
         ".tif",
         {188, 124, 63}},
    };
    for (const auto& c : cases) {
        auto out = covers::scale_cover(encode(c.image, c.suffix), 187, 240);
        ASSERT_TRUE(out) << c.name;
        VImage image = decode(*out);
        ASSERT_EQ(image.bands(), static_cast<int>(c.want.size())) << c.name;
        EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR) << c.name;
        auto px = image.getpoint(90, 90);
        for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(px[i], c.want[i], 4) << c.name;
    }
}

// CMYK output keeps four bands and is not converted to RGB.
TEST(ScaleCover, CmykStaysCmyk) {
    VImage cmyk = solid(400, 400, {10, 200, 30, 40}, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK);
    auto out = covers::scale_cover(encode(cmyk, ".jpg"), 187, 240);
    ASSERT_TRUE(out);
    VImage image = decode(*out);
    EXPECT_EQ(image.bands(), 4);
    EXPECT_EQ(image.width(), 187);
}

// Zero limits, empty bytes, plain text, truncated JPEGs and SVG all give no cover. The truncated
// 100x100 file would fit, so fitting input is validated too, not just returned.
TEST(ScaleCover, NoCoverCases) {
    auto jpeg = encode(ramp(400, 500), ".jpg");
    auto cut = covers::Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    auto fitting_cut = encode(ramp(100, 100), ".jpg");
    fitting_cut.resize(fitting_cut.size() / 2);
    std::string svg_text =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="400"><rect width="400" height="400"/></svg>)";
    covers::Bytes svg(svg_text.begin(), svg_text.end());
    covers::Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};

    EXPECT_EQ(covers::scale_cover(jpeg, 0, 240), std::nullopt);
    EXPECT_EQ(covers::scale_cover(jpeg, 187, 0), std::nullopt);
    EXPECT_EQ(covers::scale_cover({}, 187, 240), std::nullopt);
    EXPECT_EQ(covers::scale_cover(text, 187, 240), std::nullopt);
    EXPECT_EQ(covers::scale_cover(cut, 187, 240), std::nullopt);
    EXPECT_EQ(covers::scale_cover(fitting_cut, 187, 240), std::nullopt);
    EXPECT_EQ(covers::scale_cover(svg, 187, 240), std::nullopt);  // not an accepted loader
}

TEST(ScaleCover, HugeHeaderIsRefusedBeforeDecoding) {
    // A small JPEG whose frame header claims 20000 x 20000 pixels.
    auto jpeg = encode(ramp(64, 64), ".jpg");
    bool patched = false;
    // i + 9 < size keeps the writes at i+5 to i+8 in bounds.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        // After a SOF0 or SOF2 marker come a 2-byte length and a 1-byte precision, so the height
        // is at i+5..i+6 and the width at i+7..i+8, both big-endian.
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = 20000 >> 8, jpeg[i + 6] = 20000 & 0xFF;  // height
            jpeg[i + 7] = 20000 >> 8, jpeg[i + 8] = 20000 & 0xFF;  // width
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    EXPECT_EQ(covers::scale_cover(jpeg, 187, 240), std::nullopt);
}

}  // namespace

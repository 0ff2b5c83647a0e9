// Cover scaling with libvips. Covers come from libraries and EPUB files we do not control, so
// only the common raster loaders are used, vips' untrusted loaders are blocked, and an image
// whose header claims too many pixels is refused before it is decoded.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include <vips/vips.h>

// Not part of vips.h, and it needs vips.h first: its switch for the Orc path.
#include <vips/vector.h>

#include "covers/covers.h"
#include "covers/covers_internal.h"

namespace tomekeep_core::covers {
namespace {

constexpr int kJpegQuality = 75;

bool vips_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        if (VIPS_INIT("tomekeep") != 0) return;
        vips_block_untrusted_set(TRUE);
        // vips compiles an Orc program for each vertical reduction and frees it with the
        // image. liborc 0.4.33 hands freed code back to its shared code memory without its
        // lock, so covers scaled on two threads at once corrupt the heap and crash. The plain
        // C path gives the same pixels; it is switched here, before any cover is scaled, and
        // for the whole process, since the code memory is shared by everything using Orc.
        vips_vector_set_enabled(FALSE);
        // Each cover is made once and then cached above us; vips' operation cache would only
        // hold on to decoded images. Covers run in parallel, one thread each is enough.
        vips_cache_set_max(0);
        vips_concurrency_set(1);
        // A damaged cover is simply no cover; vips would print a warning per broken tile.
        g_log_set_handler(
            "VIPS", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        ready = true;
    });
    return ready;
}

// Owns one reference to a vips image.
class Image {
public:
    Image() = default;
    explicit Image(VipsImage* image) : image_(image) {}
    ~Image() { reset(); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    Image(Image&& other) noexcept : image_(std::exchange(other.image_, nullptr)) {}
    Image& operator=(Image&& other) noexcept {
        if (this != &other) {
            reset();
            image_ = std::exchange(other.image_, nullptr);
        }
        return *this;
    }
    void reset() {
        if (image_ != nullptr) g_object_unref(image_);
        image_ = nullptr;
    }
    VipsImage* get() const { return image_; }
    VipsImage** out() {
        reset();
        return &image_;
    }
    explicit operator bool() const { return image_ != nullptr; }

private:
    VipsImage* image_ = nullptr;
};

// Opens the header with the loader for the bytes' format, when it is one we accept. Pixels
// are decoded later, on first use; `fail_on` error makes a damaged or cut file fail then.
Image open_header(std::span<const std::uint8_t> bytes) {
    void* data = const_cast<std::uint8_t*>(bytes.data());  // vips only reads it
    const std::size_t size = bytes.size();
    const char* found = vips_foreign_find_load_buffer(data, size);
    if (found == nullptr) return {};
    const std::string_view loader(found);
    Image image;
    int rc = -1;
    if (loader == "VipsForeignLoadJpegBuffer") {
        rc = vips_jpegload_buffer(data, size, image.out(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    } else if (loader == "VipsForeignLoadPngBuffer") {
        rc = vips_pngload_buffer(data, size, image.out(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    } else if (loader == "VipsForeignLoadNsgifBuffer" || loader == "VipsForeignLoadGifBuffer") {
        rc = vips_gifload_buffer(data, size, image.out(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    } else if (loader == "VipsForeignLoadWebpBuffer") {
        rc = vips_webpload_buffer(data, size, image.out(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    } else if (loader == "VipsForeignLoadTiffBuffer") {
        rc = vips_tiffload_buffer(data, size, image.out(), "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
    }
    if (rc != 0) return {};
    return image;
}

// 8-bit samples without alpha, as JPEG holds them. The alpha band is dropped rather than
// blended, so the colour stored under transparent pixels shows. Deeper samples are converted
// through the colour space, since a plain cast would clip 16-bit values to white.
Image to_jpeg_pixels(Image image) {
    if (vips_image_hasalpha(image.get())) {
        Image opaque;
        if (vips_extract_band(image.get(), opaque.out(), 0, "n",
                              vips_image_get_bands(image.get()) - 1, nullptr) != 0) {
            return {};
        }
        image = std::move(opaque);
    }
    if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
        if (!vips_colourspace_issupported(image.get())) {
            Image labelled;
            if (vips_copy(image.get(), labelled.out(), "interpretation",
                          vips_image_guess_interpretation(image.get()), nullptr) != 0) {
                return {};
            }
            image = std::move(labelled);
        }
        const VipsInterpretation target = vips_image_get_bands(image.get()) >= 3
                                              ? VIPS_INTERPRETATION_sRGB
                                              : VIPS_INTERPRETATION_B_W;
        Image converted;
        if (vips_colourspace(image.get(), converted.out(), target, nullptr) != 0) return {};
        image = std::move(converted);
        if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
            // Already on a 0-255 scale here (an 8-bit colour space kept in floats, say).
            Image cast;
            if (vips_cast(image.get(), cast.out(), VIPS_FORMAT_UCHAR, nullptr) != 0) return {};
            image = std::move(cast);
        }
    }
    return image;
}

std::optional<Bytes> scale_decoded(Image image, CoverSize size) {
    const int w = vips_image_get_width(image.get());
    const int h = vips_image_get_height(image.get());
    image = to_jpeg_pixels(std::move(image));
    if (!image) return std::nullopt;
    // Lanczos3 all the way, without a box-filtered pre-shrink ("gap" 0).
    Image reduced;
    if (vips_reduce(image.get(), reduced.out(), static_cast<double>(w) / size.width,
                    static_cast<double>(h) / size.height, "kernel", VIPS_KERNEL_LANCZOS3, "gap",
                    0.0, nullptr) != 0) {
        return std::nullopt;
    }
    if (vips_image_get_width(reduced.get()) != static_cast<int>(size.width) ||
        vips_image_get_height(reduced.get()) != static_cast<int>(size.height)) {
        return std::nullopt;
    }
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_jpegsave_buffer(reduced.get(), &buffer, &length, "Q", kJpegQuality, nullptr) != 0) {
        return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    Bytes out(data, data + length);
    g_free(buffer);
    return out;
}

}  // namespace

CoverSize scaled_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h) {
    // The box comes from a single-precision factor, cut toward zero; the fit inside it is
    // then computed in double precision and rounded half away from zero.
    const float s = std::min(static_cast<float>(max_w) / static_cast<float>(w),
                             static_cast<float>(max_h) / static_cast<float>(h));
    const auto box_side = [s](std::uint32_t side) {
        float v = static_cast<float>(side) * s;
        auto cut = v >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
        return std::max<std::uint32_t>(cut, 1);
    };
    const std::uint32_t tw = box_side(w);
    const std::uint32_t th = box_side(h);
    const double r = std::min(static_cast<double>(tw) / w, static_cast<double>(th) / h);
    const auto fit_side = [r](std::uint32_t side) {
        double v = std::round(static_cast<double>(side) * r);
        return static_cast<std::uint32_t>(std::max(v, 1.0));
    };
    return {fit_side(w), fit_side(h)};
}

namespace {

// The whole image decoded into memory; none when the bytes are no accepted image, claim
// more than kMaxCoverPixels or do not decode to the end.
Image decode_whole(std::span<const std::uint8_t> bytes) {
    Image header = open_header(bytes);
    if (!header) return {};
    const int w = vips_image_get_width(header.get());
    const int h = vips_image_get_height(header.get());
    const auto pixels = static_cast<std::uint64_t>(std::max(w, 0)) * std::max(h, 0);
    if (w <= 0 || h <= 0 || pixels > kMaxCoverPixels) return {};
    return Image(vips_image_copy_memory(header.get()));
}

}  // namespace

bool cover_decodes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !vips_ready()) return false;
    const bool ok = static_cast<bool>(decode_whole(bytes));
    if (!ok) vips_error_clear();
    return ok;
}

std::optional<Bytes> scale_cover(std::span<const std::uint8_t> bytes, std::uint32_t max_w,
                                 std::uint32_t max_h) {
    if (max_w == 0 || max_h == 0 || bytes.empty() || !vips_ready()) return std::nullopt;
    std::optional<Bytes> result;
    // The whole image is decoded even when it fits: bytes that do not decode are no cover,
    // whatever their size.
    if (Image decoded = decode_whole(bytes)) {
        const auto w = static_cast<std::uint32_t>(vips_image_get_width(decoded.get()));
        const auto h = static_cast<std::uint32_t>(vips_image_get_height(decoded.get()));
        const float s = std::min(static_cast<float>(max_w) / static_cast<float>(w),
                                 static_cast<float>(max_h) / static_cast<float>(h));
        if (s >= 1.0f) {
            result = Bytes(bytes.begin(), bytes.end());
        } else {
            result = scale_decoded(std::move(decoded), scaled_size(w, h, max_w, max_h));
        }
    }
    if (!result) vips_error_clear();
    return result;
}

}  // namespace tomekeep_core::covers

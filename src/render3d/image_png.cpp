/*
 * Decodes PNG data from memory or a file into 8-bit RGBA, and encodes 8-bit RGBA into PNG bytes,
 * through libpng. libpng reports errors by longjmp. So each operation keeps everything with a
 * destructor in a state struct made before setjmp, runs libpng inside a function holding the
 * setjmp, and reads the outcome from the struct's ok flag and error text afterward. The handles
 * belong to small owner structs that destroy them on every return. Decoding refuses images whose
 * decoded size passes kPngMemoryLimit before it allocates.
 */
#include "render3d/image_png.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <png.h>

namespace km {
namespace {

// libpng reports errors by jumping back to the setjmp of the call; the text goes here first.
struct PngErrors {
    std::string text;
};

void on_error(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    // Only the first message is kept, since later errors during cleanup would hide the cause.
    // png_longjmp does not return.
    if (errors != nullptr && errors->text.empty()) errors->text = message;
    png_longjmp(png, 1);
}

// Warnings are dropped; they never fail the decode.
void on_warning(png_structp, png_const_charp) {}

struct MemoryReader {
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
};

void read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The check is written as a subtraction from what remains, so a large length cannot overflow
    // position + length. Running past the end raises a libpng error, which jumps back to
    // decode_into's setjmp.
    if (length > reader->data.size() - reader->position) png_error(png, "unexpected end of file");
    std::memcpy(out, reader->data.data() + reader->position, length);
    reader->position += length;
}

void write_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    // Appends each chunk libpng writes to the output vector, which grows as needed.
    out->insert(out->end(), data, data + length);
}

void flush_memory(png_structp) {}

struct ReadStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // The info struct is passed only when it was made, so a failed png_create_info_struct still
    // frees the png struct.
    ~ReadStruct() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteStruct {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Everything the decoder touches after setjmp lives here, made before it.
struct DecodeState {
    PngErrors errors;
    MemoryReader reader;
    std::vector<std::uint8_t> decoded;
    std::vector<png_bytep> rows;
    Rgba8Image image;
    bool ok = false;
};

// No object with a destructor is made between setjmp and the end of this function.
void decode_into(ReadStruct& handles, DecodeState& state) {
    png_structp png = handles.png;
    png_infop info = handles.info;
    // Any libpng error returns here with ok still false; the text is whatever on_error kept.
    if (setjmp(png_jmpbuf(png))) return;

    png_set_read_fn(png, &state.reader, read_memory);
    // Caps each chunk libpng allocates at the limit. Width and height are allowed up to
    // 0x7fffffff, leaving the byte check below to refuse large images.
    png_set_chunk_malloc_max(png, kPngMemoryLimit);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);

    // Refused on the header's word, before libpng allocates its rows: at most 4 bytes a pixel
    // decoded and 4 in the result, and libpng's two rows of up to 8 bytes a pixel.
    {
        const std::uint64_t width = png_get_image_width(png, info);
        const std::uint64_t height = png_get_image_height(png, info);
        // The header's size is checked before any rows are allocated: width·height·8 covers the
        // decoded and output bytes, and width·16 covers libpng's two working rows of up to 8 bytes
        // a pixel.
        if (width * height * 8 > kPngMemoryLimit || width * 16 > kPngMemoryLimit) {
            state.errors.text = "the image needs more than 64 MiB";
            return;
        }
    }

    // Palette and low-bit images are expanded to 8-bit channels, 16-bit channels are cut to 8, and
    // interlaced images are deinterlaced by png_read_image. After png_read_update_info, the sizes
    // and colour type below describe this expanded form.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const std::uint64_t row_bytes = png_get_rowbytes(png, info);
    const int colour_type = png_get_color_type(png, info);
    const int channels = png_get_channels(png, info);
    const std::uint64_t decoded_size = row_bytes * height;
    const std::uint64_t output_size = std::uint64_t{width} * height * 4;
    // The exact sizes after expansion are checked again, and an empty image is refused here.
    if (width == 0 || height == 0 || decoded_size + output_size > kPngMemoryLimit) {
        state.errors.text = "the image needs more than 64 MiB";
        return;
    }
    // This catches any form the transforms did not bring to 8-bit non-palette, instead of
    // misreading the bytes.
    if (png_get_bit_depth(png, info) != 8 || colour_type == PNG_COLOR_TYPE_PALETTE) {
        state.errors.text = "unsupported colour type";
        return;
    }

    state.decoded.resize(decoded_size);
    state.rows.resize(height);
    // The rows point into one contiguous buffer, as png_read_image fills them row by row.
    for (png_uint_32 y = 0; y < height; ++y) state.rows[y] = state.decoded.data() + y * row_bytes;
    png_read_image(png, state.rows.data());

    state.image.width = width;
    state.image.height = height;
    state.image.bytes.resize(output_size);
    std::uint8_t* out = state.image.bytes.data();
    for (png_uint_32 y = 0; y < height; ++y) {
        const std::uint8_t* in = state.rows[y];
        // in steps by the channel count of the colour type: 1 grey, 2 grey and alpha, 3 RGB, and 4
        // for RGBA, which the default case copies as is.
        for (png_uint_32 x = 0; x < width; ++x, out += 4, in += channels) {
            switch (colour_type) {
                case PNG_COLOR_TYPE_GRAY:
                    // Grey is copied into red, green and blue. Formats without alpha get 255.
                    out[0] = out[1] = out[2] = in[0], out[3] = 255;
                    break;
                case PNG_COLOR_TYPE_GRAY_ALPHA:
                    out[0] = out[1] = out[2] = in[0], out[3] = in[1];
                    break;
                case PNG_COLOR_TYPE_RGB:
                    out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
                    break;
                default:
                    std::memcpy(out, in, 4);
                    break;
            }
        }
    }
    state.ok = true;
}

struct EncodeState {
    PngErrors errors;
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows;
    bool ok = false;
};

void encode_into(WriteStruct& handles, EncodeState& state, std::uint32_t width,
                 std::uint32_t height) {
    png_structp png = handles.png;
    png_infop info = handles.info;
    // Errors return here with ok false and state.out partly written; the caller then fails.
    if (setjmp(png_jmpbuf(png))) return;
    png_set_write_fn(png, &state.out, write_memory, flush_memory);
    // Always 8-bit RGBA, non-interlaced, with the default compression and filters.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, state.rows.data());
    png_write_end(png, nullptr);
    state.ok = true;
}

}  // namespace

Result<Rgba8Image> decode_png(std::span<const std::uint8_t> file) {
    // The 8-byte signature is checked first, so other files fail with "not a PNG file" without
    // starting libpng.
    if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) return fail("not a PNG file");
    DecodeState state;
    state.reader.data = file;
    ReadStruct handles;
    handles.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.errors, on_error, on_warning);
    if (handles.png == nullptr) return fail("the PNG decoder could not start");
    handles.info = png_create_info_struct(handles.png);
    if (handles.info == nullptr) return fail("the PNG decoder could not start");
    // The result is read from state after decode_into returns normally or by longjmp. handles
    // frees libpng's structs when this function returns.
    decode_into(handles, state);
    if (!state.ok)
        return fail_text(state.errors.text.empty() ? "not a valid PNG file" : state.errors.text);
    return std::move(state.image);
}

Result<Rgba8Image> read_png(const std::filesystem::path& path) {
    std::error_code ec;
    // The file's size is read first to refuse it before reading, and to size one buffer for a
    // single fread.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail("{}: {}", path.string(), ec.message());
    // The compressed data of a readable image is never larger than its decoded form.
    if (size > kPngMemoryLimit) return fail("{}: the image needs more than 64 MiB", path.string());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.string().c_str(), "rb"),
                                                         std::fclose);
    if (!file) return fail("{}: could not open the file", path.string());
    std::vector<std::uint8_t> bytes(size);
    // An empty file reads nothing and then fails decode_png's signature check.
    if (size != 0 && std::fread(bytes.data(), 1, size, file.get()) != size)
        return fail("{}: could not read the file", path.string());
    auto image = decode_png(bytes);
    // Decode errors get the path in front, like the file errors above.
    if (!image) return fail("{}: {}", path.string(), image.error().text);
    return image;
}

Result<std::vector<std::uint8_t>> encode_png_rgba8(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) {
    // Fails on an empty size or fewer than width·height·4 bytes. Extra bytes after that are
    // ignored.
    if (width == 0 || height == 0 || rgba.size() < std::uint64_t{width} * height * 4)
        return fail("no pixels to encode");
    EncodeState state;
    state.rows.resize(height);
    for (std::uint32_t y = 0; y < height; ++y)
        state.rows[y] = const_cast<png_bytep>(rgba.data() + std::uint64_t{y} * width * 4);
    WriteStruct handles;
    handles.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.errors, on_error, on_warning);
    if (handles.png == nullptr) return fail("the PNG encoder could not start");
    handles.info = png_create_info_struct(handles.png);
    if (handles.info == nullptr) return fail("the PNG encoder could not start");
    encode_into(handles, state, width, height);
    if (!state.ok)
        return fail_text(state.errors.text.empty() ? "could not encode the PNG"
                                                   : state.errors.text);
    return std::move(state.out);
}

}  // namespace km

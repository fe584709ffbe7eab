/*
 * Turns an 8-bit RGBA image into a PNG held in memory, using libpng. The image is checked first,
 * then the libpng structs and the table of row pointers are built, and only then does write_rows
 * run, with on_write appending the output to the vector. An error inside write_rows jumps back to
 * its start, and the false it returns becomes a failed Result.
 */
#include "core/images/png_encoder.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace pelnix::images {

namespace {

void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void on_flush(png_structp) {}

struct Writer {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Everything that can long-jump runs here, with nothing alive that needs a destructor.
bool write_rows(png_structp png, png_infop info, std::vector<std::uint8_t>* out,
                const DecodedImage& image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, on_write, on_flush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png_rgba(const DecodedImage& image) {
  // The exact size check keeps the row pointers below inside the buffer: a 3 x 2 image has rows of
  // 12 bytes and must hold 24.
  if (image.layout != PixelLayout::Rgba8 || image.width == 0 || image.height == 0 ||
      image.pixels.size() != image.row_bytes() * image.height)
    return fail("Only a non-empty 8-bit RGBA image can be encoded.");
  Writer writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (writer.png == nullptr) return fail("The PNG encoder is unavailable.");
  writer.info = png_create_info_struct(writer.png);
  if (writer.info == nullptr) return fail("The PNG encoder is unavailable.");
  // libpng wants a table of non-const row pointers but only reads through them, so the const image
  // stays unchanged.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(&image.pixels[y * image.row_bytes()]);
  std::vector<std::uint8_t> out;
  // Half the raw size is only a starting guess, 21024 bytes for a 100 x 100 image; on_write grows
  // the vector past it when needed.
  out.reserve(image.pixels.size() / 2 + 1024);
  if (!write_rows(writer.png, writer.info, &out, image, rows.data()))
    return fail("The image could not be encoded as PNG.");
  return out;
}

}  // namespace pelnix::images

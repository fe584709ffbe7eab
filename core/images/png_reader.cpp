/*
 * Reads PNG data from memory through libpng and hands out pixels in a known layout. Opening parses
 * everything before the pixel data; the decoding methods then fix the output layout through
 * set_output and read the rows, so one reader serves for one pass over the pixels. The libpng
 * structs, the read position and the error details share one State, which the callbacks reach
 * through pointers given to libpng. Errors jump back to guarded, which returns false, and
 * State::failure turns what was recorded into a refusal or a damage error.
 */
#include "core/images/png_reader.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace pelnix::images {

// Lives on the heap because libpng keeps its address for the callbacks: moving a PngReader moves
// only the owning pointer. The data is a view, so the caller's bytes must outlive all reading.
struct PngReader::State {
  std::span<const std::uint8_t> data;
  std::size_t position = 0;
  DecoderLimits limits;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool over_limit = false;
  bool output_chosen = false;
  PixelLayout layout = PixelLayout::Rgba8;
  int passes = 1;
  std::string message;

  ~State() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }

  Result<void> failure() {
    if (over_limit) return decoder_refusal(message);
    return decoder_damage(message.empty() ? std::string("PNG decoding failed") : message);
  }
};

namespace {

// The text is copied before the jump, since libpng may have built it in a stack buffer that the
// jump abandons.
void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReader::State*>(png_get_error_ptr(png));
  state->message = message;
  png_longjmp(png, 1);
}

// libpng warns about a side over the user limits and then fails with a general IHDR error;
// the warning is what tells the limit refusal apart.
void on_warning(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngReader::State*>(png_get_error_ptr(png));
  if (std::strstr(message, "exceeds user limit") != nullptr) state->over_limit = true;
}

void on_read(png_structp png, png_bytep out, size_t count) {
  auto* state = static_cast<PngReader::State*>(png_get_io_ptr(png));
  // The position never passes the end, so the subtraction cannot wrap. With 8 bytes left a request
  // for 10 fails here, before anything is copied.
  if (count > state->data.size() - state->position) png_error(png, "PNG data ends early");
  std::memcpy(out, state->data.data() + state->position, count);
  state->position += count;
}

// libpng reports failures by long jump. Every libpng call that can fail runs inside one of these
// with nothing alive in between that needs a destructor.
template <class F>
bool guarded(png_structp png, F&& call) {
  // The jump target is set anew on each call, because a jump is valid only while the function that
  // called setjmp is still running.
  if (setjmp(png_jmpbuf(png))) return false;
  call();
  return true;
}

}  // namespace

PngReader::PngReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngReader::PngReader(PngReader&&) noexcept = default;
PngReader& PngReader::operator=(PngReader&&) noexcept = default;
PngReader::~PngReader() = default;

Result<PngReader> PngReader::open(std::span<const std::uint8_t> data, const DecoderLimits& limits) {
  auto state = std::make_unique<State>();
  state->data = data;
  state->limits = limits;
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error, on_warning);
  if (state->png == nullptr) return decoder_damage("PNG decoder unavailable");
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) return decoder_damage("PNG decoder unavailable");
  png_structp png = state->png;
  png_infop info = state->info;
  // Text, colour profiles and unknown chunks are never used: skip them rather than inflate them.
  static const png_byte skipped[] = "iCCP\0iTXt\0sPLT\0tEXt\0zTXt";
  const bool read = guarded(png, [&] {
    png_set_read_fn(png, state.get(), on_read);
    // The limits must be in place before png_read_info, which checks the header's sides against
    // them and allocates for the chunks it reads.
    png_set_user_limits(png, png_uint_32(limits.max_width), png_uint_32(limits.max_height));
    png_set_chunk_malloc_max(png, png_alloc_size_t(limits.max_allocation));
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    // Each name takes five bytes, four letters and a NUL, the last NUL coming from the literal
    // itself. The count has to match the list.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped, 5);
    png_read_info(png, info);
  });
  if (!read) return std::unexpected(state->failure().error());
  return PngReader(std::move(state));
}

std::uint32_t PngReader::width() const {
  return png_get_image_width(state_->png, state_->info);
}
std::uint32_t PngReader::height() const {
  return png_get_image_height(state_->png, state_->info);
}

// The view points into memory owned by the info struct, so it is valid only while the reader
// lives. It is empty when there is no such chunk.
std::span<const std::uint8_t> PngReader::exif() const {
  png_uint_32 size = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(state_->png, state_->info, &size, &exif) == 0 || exif == nullptr) return {};
  return {exif, size};
}

Result<PixelLayout> PngReader::set_output(Output output) {
  State& s = *state_;
  // The first successful choice stands: a later call gets the stored layout back whatever it asks
  // for, as libpng's transformations cannot be set up twice.
  if (s.output_chosen) return s.layout;
  png_structp png = s.png;
  png_infop info = s.info;
  int passes = 1;
  const bool updated = guarded(png, [&] {
    // Expands palettes to RGB, greys below 8 bits to 8, and tRNS transparency to a full alpha
    // channel.
    png_set_expand(png);
    if (output == Output::Rgba8) {
      png_set_scale_16(png);
      png_set_gray_to_rgb(png);
      // Only images still without alpha get this opaque channel.
      png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    } else if (png_get_bit_depth(png, info) == 16) {
      // PNG stores 16-bit samples high byte first. On a little-endian machine the bytes 12 34
      // would read as 0x3412, so they are swapped there.
      const std::uint16_t probe = 1;
      if (*reinterpret_cast<const std::uint8_t*>(&probe) == 1) png_set_swap(png);
    }
    // Has to come before the update below; gives 7 passes for an interlaced file and 1 otherwise.
    passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
  });
  if (!updated) return std::unexpected(s.failure().error());
  // After the update these getters describe the transformed rows, not the file's own format.
  const bool wide = png_get_bit_depth(png, info) == 16;
  switch (png_get_color_type(png, info)) {
    case PNG_COLOR_TYPE_GRAY:
      s.layout = wide ? PixelLayout::Grey16 : PixelLayout::Grey8;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      s.layout = wide ? PixelLayout::GreyAlpha16 : PixelLayout::GreyAlpha8;
      break;
    case PNG_COLOR_TYPE_RGB:
      s.layout = wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      s.layout = wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
      break;
    default:
      return decoder_damage("unexpected PNG output layout");
  }
  // The callers size their buffers from the layout, so libpng's row length must agree: 5 pixels of
  // Rgb8 have to be 15 bytes, or rows would overrun.
  if (png_get_rowbytes(png, info) != std::size_t(width()) * bytes_per_pixel(s.layout))
    return decoder_damage("unexpected PNG row size");
  s.passes = passes;
  s.output_chosen = true;
  return s.layout;
}

Result<DecodedImage> PngReader::decode() {
  const PixelLayout layout = PELNIX_TRY(set_output(Output::Native));
  PELNIX_TRY(
      state_->limits.check_allocation(std::uint64_t(width()) * height() * bytes_per_pixel(layout)));
  // libpng writes every pixel of every row, over all passes of an interlaced file, or fails.
  DecodedImage image = unfilled_image(width(), height(), layout);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = &image.pixels[y * image.row_bytes()];
  png_structp png = state_->png;
  if (!guarded(png, [&] { png_read_image(png, rows.data()); }))
    return std::unexpected(state_->failure().error());
  return image;
}

Result<void> PngReader::decode_into(DecodedImage& canvas, std::uint32_t x, std::uint32_t y) {
  const PixelLayout layout = PELNIX_TRY(set_output(Output::Rgba8));
  // The sums are 64-bit so that a large offset cannot wrap past the check: x = 4294967295 with
  // width 2 gives 4294967297, not 1. A layout fixed earlier as something other than RGBA is also
  // refused here.
  if (layout != PixelLayout::Rgba8 || canvas.layout != PixelLayout::Rgba8 ||
      std::uint64_t(x) + width() > canvas.width || std::uint64_t(y) + height() > canvas.height)
    return decoder_damage("frame outside the canvas");
  std::vector<png_bytep> rows(height());
  // On a canvas 10 pixels wide, a frame at (2, 1) starts at byte 1 * 40 + 2 * 4 = 48.
  for (std::uint32_t r = 0; r < height(); ++r)
    rows[r] = &canvas.pixels[(std::size_t(y) + r) * canvas.row_bytes() + std::size_t(x) * 4];
  png_structp png = state_->png;
  // A failure midway leaves the rows decoded so far in the canvas.
  if (!guarded(png, [&] { png_read_image(png, rows.data()); }))
    return std::unexpected(state_->failure().error());
  return {};
}

Result<void> PngReader::check_pixels() {
  const PixelLayout layout = PELNIX_TRY(set_output(Output::Native));
  std::vector<png_byte> row(std::size_t(width()) * bytes_per_pixel(layout));
  png_structp png = state_->png;
  const int passes = state_->passes;
  const png_uint_32 rows = height();
  png_bytep scratch = row.data();
  if (!guarded(png, [&] {
        // libpng expects a call for every row in every pass, so an interlaced image of 100 rows
        // takes 700 calls, each reusing the same scratch row.
        for (int pass = 0; pass < passes; ++pass)
          for (png_uint_32 r = 0; r < rows; ++r) png_read_row(png, scratch, nullptr);
      }))
    return std::unexpected(state_->failure().error());
  return {};
}

}  // namespace pelnix::images

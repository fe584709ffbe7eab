/*
 * Decodes a GIF held in memory through giflib, in two passes with a handle each. count_frames
 * first walks all records without decompressing, which settles screen size, frame count and block
 * structure; decode_gif then opens the data afresh and hands it to decode_first_animation_frame.
 * Within a pass, advance must return true before a frame is skipped, decoded or checked, because
 * it stops just ahead of the frame's description. On the way it reads extensions, which leave the
 * transparent index for the next frame's rows to use.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/images/animation.hpp"
#include "core/images/decode_limits.hpp"
#include "core/images/decoders.hpp"

namespace pelnix::images {

namespace {

struct Input {
  Bytes data;
  std::size_t position = 0;
};

// giflib returns null for codes it does not know, and a std::string cannot be built from null.
std::string error_text(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "GIF decoding failed";
}

// giflib's read callback. It hands out at most what is left and returns that count; giflib takes a
// short count as a read failure.
int read_input(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<Input*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(std::size_t(count), input->data.size() - input->position);
  std::memcpy(out, input->data.data() + input->position, n);
  input->position += n;
  return int(n);
}

// giflib's decoder over data in memory, walking records one frame at a time.
class GifFrames final : public AnimationFrames {
 public:
  static Result<GifFrames> open(Bytes data) {
    GifFrames frames(data);
    int error = 0;
    // DGifOpen also reads the logical screen, so width and height are valid once it succeeds.
    frames.gif_ = DGifOpen(frames.input_.get(), read_input, &error);
    if (frames.gif_ == nullptr) return decoder_damage(error_text(error));
    return frames;
  }

  GifFrames(GifFrames&& other) noexcept
      : input_(std::move(other.input_)),
        gif_(std::exchange(other.gif_, nullptr)),
        transparent_(other.transparent_),
        line_(std::move(other.line_)) {}
  GifFrames& operator=(GifFrames&&) = delete;
  ~GifFrames() override {
    int error = 0;
    if (gif_ != nullptr) DGifCloseFile(gif_, &error);
  }

  std::uint32_t width() const { return std::uint32_t(std::max(gif_->SWidth, 0)); }
  std::uint32_t height() const { return std::uint32_t(std::max(gif_->SHeight, 0)); }

  Result<bool> advance() override {
    while (true) {
      GifRecordType type;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) {
        // Many writers leave out the trailer: data that ends between records ends the frames.
        if (input_->position == input_->data.size() && gif_->Error == D_GIF_ERR_READ_FAILED)
          return false;
        return failure();
      }
      switch (type) {
        // The record's type byte has been consumed but its description has not. Calling advance
        // again without reading the frame would take image data for a record type.
        case IMAGE_DESC_RECORD_TYPE:
          return true;
        case EXTENSION_RECORD_TYPE:
          PELNIX_TRY(read_extension());
          break;
        case TERMINATE_RECORD_TYPE:
          return false;
        default:
          return decoder_damage("unknown GIF record");
      }
    }
  }

  // The frame's description, with its pixel data left compressed and skipped.
  Result<void> skip_frame() {
    PELNIX_TRY(read_description());
    int code_size = 0;
    GifByteType* block = nullptr;
    // Returns the first compressed block; DGifGetCodeNext gives each later one and null at the
    // terminator. Walking to null leaves the reader at the next record.
    if (DGifGetCode(gif_, &code_size, &block) == GIF_ERROR) return failure();
    while (block != nullptr) {
      if (DGifGetCodeNext(gif_, &block) == GIF_ERROR) return failure();
    }
    return {};
  }

  Result<DecodedImage> decode_first() override {
    const ColorMapObject* colours = PELNIX_TRY(read_frame_header());
    // Starts fully transparent, so the area outside the frame and the pixels skipped below keep
    // alpha 0.
    DecodedImage canvas = blank_image(width(), height(), PixelLayout::Rgba8);
    const GifImageDesc& frame = gif_->Image;
    // The offsets stay within the canvas because read_description has already held the frame
    // inside the logical screen.
    PELNIX_TRY(read_rows([&](std::uint32_t row, const GifPixelType* line) {
      std::uint8_t* out = &canvas.pixels[(std::size_t(frame.Top) + row) * canvas.row_bytes() +
                                         std::size_t(frame.Left) * 4];
      for (int x = 0; x < frame.Width; ++x, out += 4) {
        const int index = line[x];
        // Indices beyond the colour table are left transparent too, which also keeps the lookup
        // below in range.
        if (index == transparent_ || index >= colours->ColorCount) continue;
        const GifColorType& c = colours->Colors[index];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
      }
    }));
    return canvas;
  }

  // Decompresses every row and discards it, so damaged pixel data is found without a canvas.
  Result<void> check_next() override {
    static_cast<void>(PELNIX_TRY(read_frame_header()));
    return read_rows([](std::uint32_t, const GifPixelType*) {});
  }

 private:
  explicit GifFrames(Bytes data) : input_(std::make_unique<Input>(Input{data, 0})) {}

  std::unexpected<Error> failure() const { return decoder_damage(error_text(gif_->Error)); }

  Result<void> read_extension() {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return failure();
    // A graphic control block of the wrong length is ignored, as browsers do.
    GraphicsControlBlock control;
    // giflib's blocks begin with their length byte, hence block[0] as the length and block + 1 as
    // the contents. A control without transparency sets NO_TRANSPARENT_COLOR.
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
        DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
      transparent_ = control.TransparentColor;
    // The remaining blocks must be read even when unused, or the next record would start in the
    // middle of this one.
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return failure();
    }
    return {};
  }

  // Every frame must lie inside the logical screen.
  Result<void> read_description() {
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return failure();
    const GifImageDesc& frame = gif_->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0 ||
        std::int64_t(frame.Left) + frame.Width > gif_->SWidth ||
        std::int64_t(frame.Top) + frame.Height > gif_->SHeight)
      return decoder_damage("GIF frame outside the logical screen");
    return {};
  }

  Result<const ColorMapObject*> read_frame_header() {
    PELNIX_TRY(read_description());
    const GifImageDesc& frame = gif_->Image;
    // What the decoder would hold for the frame in RGBA, under its memory limit.
    if (std::uint64_t(frame.Width) * frame.Height * 4 > kGifMemoryLimit)
      return decoder_refusal("GIF frame over the memory limit");
    // A frame's own colour table takes precedence over the global one.
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
    if (colours == nullptr) return decoder_damage("GIF frame without colours");
    return colours;
  }

  // The frame's rows in picture order, through one reused line; the graphic control's
  // transparency applies to this frame only.
  template <class RowFn>
  Result<void> read_rows(RowFn&& on_row) {
    const GifImageDesc frame = gif_->Image;
    line_.resize(std::size_t(frame.Width));
    const std::uint32_t rows = std::uint32_t(frame.Height);
    // Interlaced lines arrive in four passes, and the row number tells the callback where each
    // belongs. For 10 rows the order is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint32_t start = frame.Interlace ? kStart[pass] : 0,
                          step = frame.Interlace ? kStep[pass] : 1;
      for (std::uint32_t row = start; row < rows; row += step) {
        if (DGifGetLine(gif_, line_.data(), frame.Width) == GIF_ERROR) return failure();
        on_row(row, line_.data());
      }
    }
    // A later frame may come without a graphic control and must not inherit this index.
    transparent_ = NO_TRANSPARENT_COLOR;
    return {};
  }

  // On the heap because giflib keeps the raw pointer given to DGifOpen; the address must survive a
  // move of this object.
  std::unique_ptr<Input> input_;
  GifFileType* gif_ = nullptr;
  int transparent_ = NO_TRANSPARENT_COLOR;
  std::vector<GifPixelType> line_;
};

// Counts the frames without decompressing any pixels; any failure here is damage.
Result<void> count_frames(Bytes data) {
  auto opened = GifFrames::open(data);
  if (!opened) return fail(kDamaged);
  GifFrames& frames = *opened;
  // Must come before frame_allowance, which divides by the pixel count: a screen with a zero side
  // is refused here.
  PELNIX_TRY(check_image_size(frames.width(), frames.height()));
  const std::uint64_t allowance = frame_allowance(std::uint64_t(frames.width()) * frames.height());
  for (std::uint64_t count = 0;; ++count) {
    auto more = frames.advance();
    if (!more) return fail(kDamaged);
    if (!*more) return {};
    // Tested once another frame is known to exist, so exactly `allowance` frames pass. At 1000 by
    // 1000 pixels that is 64, and the 65th fails.
    if (count == allowance) return fail(kTooManyFrames);
    if (!frames.skip_frame()) return fail(kDamaged);
  }
}

}  // namespace

Result<DecodedImage> decode_gif(Bytes data) {
  PELNIX_TRY(count_frames(data));
  GifFrames frames = PELNIX_TRY(GifFrames::open(data));
  PELNIX_TRY(check_image_size(frames.width(), frames.height()));
  const DecoderLimits limits;
  PELNIX_TRY(limits.check_size(frames.width(), frames.height()));
  PELNIX_TRY(limits.check_allocation(std::uint64_t(frames.width()) * frames.height() * 4));
  return decode_first_animation_frame(frames, std::uint64_t(frames.width()) * frames.height());
}

}  // namespace pelnix::images

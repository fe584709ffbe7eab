/*
 * Decodes WebP with libwebp, after a walk of its own over the RIFF container. decode_webp runs
 * walk_riff over the bytes, lets the demuxer parse them and checks the canvas again. Animations
 * then go through WebPFrames, driven by decode_first_animation_frame, while still images are
 * decoded in one call and turned upright. The demuxer and its iterators point into the input
 * instead of copying it, so the bytes must stay alive until decoding ends.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/images/animation.hpp"
#include "core/images/decode_limits.hpp"
#include "core/images/decoders.hpp"

namespace pelnix::images {

namespace {

std::uint32_t le16(const std::uint8_t* p) {
  return p[0] | std::uint32_t(p[1]) << 8;
}
std::uint32_t le24(const std::uint8_t* p) {
  return le16(p) | std::uint32_t(p[2]) << 16;
}
// The top byte is widened to unsigned before the shift; as a signed int, a value of 128 or more
// would reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return le24(p) | std::uint32_t(p[3]) << 24;
}

// The array type admits only names of exactly four characters, which is why "VP8 " is written with
// its space.
bool is(const std::uint8_t* fourcc, const char (&name)[5]) {
  return std::memcmp(fourcc, name, 4) == 0;
}

struct Size {
  std::uint32_t width = 0, height = 0;
};

// Views into the slice that was read; nothing is copied or owned.
struct RiffChunk {
  const std::uint8_t* fourcc = nullptr;
  Bytes payload;
  Bytes rest;
};

// One chunk from the front of `slice`, with its pad byte when the size is odd.
Result<RiffChunk> read_riff_chunk(Bytes slice) {
  if (slice.size() < 8) return fail(kDamaged);
  const std::uint64_t size = le32(slice.data() + 4);
  // Computed in 64 bits, so the largest 32-bit size plus its pad byte cannot wrap to 0. A size of
  // 5 takes 6 bytes after the header: the payload has 5, and `rest` starts at offset 14.
  const std::uint64_t padded = size + (size & 1);
  if (padded > slice.size() - 8) return fail(kDamaged);
  return RiffChunk{slice.data(), slice.subspan(8, size), slice.subspan(8 + padded)};
}

// The frame size in a lossy bitstream's key-frame header, before any decoder sees it.
Result<void> check_vp8_frame_size(Bytes payload, std::optional<Size> expected) {
  if (payload.size() < 10) return fail(kDamaged);
  // The upper two bits of each field hold a scaling hint, not size, so they are masked off. Bytes
  // 40 01 in hex read as 0x0140, a width of 320.
  const std::uint32_t width = le16(&payload[6]) & 0x3FFF, height = le16(&payload[8]) & 0x3FFF;
  PELNIX_TRY(check_image_size(width, height));
  if (expected && (expected->width != width || expected->height != height)) return fail(kDamaged);
  return {};
}

// The 16-byte frame header stores width and height minus one. After it comes an optional ALPH
// chunk, which must be followed by lossy data, or a VP8L chunk on its own.
Result<void> check_animation_frame(Bytes payload) {
  if (payload.size() < 16) return fail(kDamaged);
  const Size frame{le24(&payload[6]) + 1, le24(&payload[9]) + 1};
  PELNIX_TRY(check_image_size(frame.width, frame.height));
  RiffChunk data = PELNIX_TRY(read_riff_chunk(payload.subspan(16)));
  if (is(data.fourcc, "ALPH")) {
    data = PELNIX_TRY(read_riff_chunk(data.rest));
    if (!is(data.fourcc, "VP8 ")) return fail(kDamaged);
  }
  if (is(data.fourcc, "VP8 ")) {
    PELNIX_TRY(check_vp8_frame_size(data.payload, frame));
  } else if (!is(data.fourcc, "VP8L")) {
    return fail(kDamaged);
  }
  // Trailing chunks are read just to prove that their sizes add up. Each one consumes at least its
  // 8 header bytes, so the loop ends.
  for (Bytes rest = data.rest; !rest.empty();) rest = PELNIX_TRY(read_riff_chunk(rest)).rest;
  return {};
}

// The container's structure, the canvas and every frame's size, checked by us before the
// decoder runs: it would otherwise size its buffers from them.
Result<void> walk_riff(Bytes data) {
  if (data.size() < 12) return fail(kDamaged);
  // The RIFF size leaves out the first 8 bytes. Demanding an exact match refuses both truncated
  // files and extra bytes at the end.
  if (std::uint64_t(le32(data.data() + 4)) + 8 != data.size()) return fail(kDamaged);
  std::optional<Size> canvas;
  std::uint64_t allowance = 0;
  bool first = true;
  for (Bytes rest = data.subspan(12); !rest.empty(); first = false) {
    const RiffChunk chunk = PELNIX_TRY(read_riff_chunk(rest));
    rest = chunk.rest;
    if (is(chunk.fourcc, "VP8X")) {
      // Being allowed only in first place means the canvas is known before any frame is compared
      // with it.
      if (!first || chunk.payload.size() != 10) return fail(kDamaged);
      const Size size{le24(&chunk.payload[4]) + 1, le24(&chunk.payload[7]) + 1};
      PELNIX_TRY(check_image_size(size.width, size.height));
      canvas = size;
      allowance = frame_allowance(std::uint64_t(size.width) * size.height);
    } else if (is(chunk.fourcc, "VP8 ")) {
      // Without a VP8X chunk `canvas` is empty, and only the general size limits apply.
      PELNIX_TRY(check_vp8_frame_size(chunk.payload, canvas));
    } else if (is(chunk.fourcc, "ANMF")) {
      // Zero is also the starting value, so a frame with no VP8X chunk before it is refused here
      // as well.
      if (allowance == 0) return fail(kTooManyFrames);
      PELNIX_TRY(check_animation_frame(chunk.payload));
      --allowance;
    }
  }
  return {};
}

struct DemuxDeleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

// Decodes one bitstream (with its alpha) into 8-bit RGBA or RGB rows of the given stride.
Result<void> decode_into(Bytes bitstream, WEBP_CSP_MODE mode, std::uint8_t* out, std::size_t stride,
                         std::size_t size) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return decoder_damage("WebP decoder unavailable");
  config.output.colorspace = mode;
  // libwebp writes straight into the caller's rows, and WebPFreeDecBuffer below does not free
  // them. `size` must be the room left from `out` on, since libwebp checks the rows against it.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out;
  config.output.u.RGBA.stride = int(stride);
  config.output.u.RGBA.size = size;
  const VP8StatusCode status = WebPDecode(bitstream.data(), bitstream.size(), &config);
  WebPFreeDecBuffer(&config.output);
  // Running out of memory says nothing about the file, so it is kept apart from damage.
  if (status == VP8_STATUS_OUT_OF_MEMORY) return decoder_refusal("WebP decoder out of memory");
  if (status != VP8_STATUS_OK) return decoder_damage("WebP decoding failed");
  return {};
}

// Steps one libwebp iterator through the frames. advance() must have returned true before
// decode_first() or check_next() is called, as both read the current frame. The demuxer is
// borrowed and must outlive this object.
class WebPFrames final : public AnimationFrames {
 public:
  WebPFrames(WebPDemuxer* demux, Size canvas) : demux_(demux), canvas_(canvas) {}
  ~WebPFrames() override {
    if (started_) WebPDemuxReleaseIterator(&frame_);
  }

  Result<bool> advance() override {
    // libwebp numbers frames from 1; later calls move the same iterator on.
    const bool more =
        started_ ? WebPDemuxNextFrame(&frame_) : WebPDemuxGetFrame(demux_, 1, &frame_);
    started_ = true;
    return more;
  }

  Result<DecodedImage> decode_first() override {
    PELNIX_TRY(check_frame());
    DecodedImage canvas = blank_image(canvas_.width, canvas_.height, PixelLayout::Rgba8);
    // Decodes right into the frame's rectangle by starting at its top left pixel and stepping by
    // the canvas stride. With 40-byte rows, a frame at x 2, y 3 starts at byte 3 × 40 + 2 × 4 =
    // 128. This relies on check_frame() having run first.
    const std::size_t offset =
        std::size_t(frame_.y_offset) * canvas.row_bytes() + std::size_t(frame_.x_offset) * 4;
    PELNIX_TRY(decode_into(fragment(), MODE_RGBA, canvas.pixels.data() + offset, canvas.row_bytes(),
                           canvas.pixels.size() - offset));
    return canvas;
  }

  // Decodes the frame only to learn whether it is intact; the pixels stay in a scratch buffer that
  // is reused from frame to frame.
  Result<void> check_next() override {
    PELNIX_TRY(check_frame());
    scratch_.resize(std::size_t(frame_.width) * frame_.height * 4);
    return decode_into(fragment(), MODE_RGBA, scratch_.data(), std::size_t(frame_.width) * 4,
                       scratch_.size());
  }

 private:
  Bytes fragment() const { return Bytes(frame_.fragment.bytes, frame_.fragment.size); }

  Result<void> check_frame() const {
    // Signs are tested before the casts, and the sums are made in 64 bits so that they cannot wrap
    // past the canvas test.
    if (!frame_.complete || frame_.width <= 0 || frame_.height <= 0 || frame_.x_offset < 0 ||
        frame_.y_offset < 0 ||
        std::uint64_t(frame_.x_offset) + std::uint64_t(frame_.width) > canvas_.width ||
        std::uint64_t(frame_.y_offset) + std::uint64_t(frame_.height) > canvas_.height)
      return decoder_damage("WebP frame outside the canvas");
    return {};
  }

  WebPDemuxer* demux_;
  Size canvas_;
  WebPIterator frame_{};
  bool started_ = false;
  std::vector<std::uint8_t> scratch_;
};

int recorded_orientation(WebPDemuxer* demux) {
  WebPChunkIterator chunk;
  // 1 is EXIF's value for an upright image, used when no EXIF chunk is present.
  int orientation = 1;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
    orientation = exif_orientation(Bytes(chunk.chunk.bytes, chunk.chunk.size));
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return orientation;
}

}  // namespace

Result<DecodedImage> decode_webp(Bytes data) {
  // Has to come before WebPDemux, so that libwebp sees only a container whose structure and sizes
  // passed.
  PELNIX_TRY(walk_riff(data));
  const WebPData whole{data.data(), data.size()};
  Demuxer demux(WebPDemux(&whole));
  if (!demux) return decoder_damage("WebP container not readable");
  const Size canvas{WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH),
                    WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT)};
  PELNIX_TRY(check_image_size(canvas.width, canvas.height));
  const DecoderLimits limits;
  PELNIX_TRY(limits.check_size(canvas.width, canvas.height));
  PELNIX_TRY(limits.check_allocation(std::uint64_t(canvas.width) * canvas.height * 4));
  const std::uint64_t pixels = std::uint64_t(canvas.width) * canvas.height;
  if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) {
    WebPFrames frames(demux.get(), canvas);
    return decode_first_animation_frame(frames, pixels);
  }
  WebPBitstreamFeatures features;
  // The output buffer is sized from the canvas, so a bitstream that reports another size must not
  // reach decode_into().
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK ||
      std::uint32_t(features.width) != canvas.width ||
      std::uint32_t(features.height) != canvas.height)
    return decoder_damage("WebP image not readable");
  const int orientation = recorded_orientation(demux.get());
  DecodedImage image = blank_image(canvas.width, canvas.height,
                                   features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
  // The colour mode must agree with the pixel layout chosen above: four bytes per pixel with
  // alpha, three without.
  PELNIX_TRY(decode_into(data, features.has_alpha ? MODE_RGBA : MODE_RGB, image.pixels.data(),
                         image.row_bytes(), image.pixels.size()));
  return apply_orientation(std::move(image), orientation);
}

}  // namespace pelnix::images

/*
 * Splits an animated PNG into frames by rebuilding each one as an ordinary PNG in memory and
 * giving that to PngReader. ChunkWalker yields the chunks in file order; advance() gathers one
 * frame's data and remembers the header, palette and transparency that the frames share;
 * open_frame() puts the pieces together for decode_first() and check_next(). Both need a preceding
 * advance() that returned true. Chunks are views into the input, so its bytes must stay alive as
 * long as the frames object.
 */
#include "core/images/apng.hpp"

#include <zlib.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/images/decode_limits.hpp"
#include "core/images/png_reader.hpp"

namespace pelnix::images {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Packs the name high byte first, as be32() reads it from the file, so types compare as plain
// integers: "IHDR" is 0x49484452. The array of five includes the closing NUL.
constexpr std::uint32_t chunk_type(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
         std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

constexpr std::uint32_t kIHDR = chunk_type("IHDR"), kPLTE = chunk_type("PLTE"),
                        kTRNS = chunk_type("tRNS"), kIDAT = chunk_type("IDAT"),
                        kIEND = chunk_type("IEND"), kACTL = chunk_type("acTL"),
                        kFCTL = chunk_type("fcTL"), kFDAT = chunk_type("fdAT");
constexpr std::size_t kSignatureSize = 8;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

struct Chunk {
  std::uint32_t type = 0;
  Bytes data;
};

// Chunks whose contents we read or hand on; libpng checks the rest of a file itself and only
// warns about a damaged ancillary chunk, so their checksums are left to it.
bool is_used(std::uint32_t type) {
  return type == kIHDR || type == kPLTE || type == kTRNS || type == kIDAT || type == kACTL ||
         type == kFCTL || type == kFDAT;
}

// The chunks of a PNG one after another, each one we use checked against its CRC.
class ChunkWalker {
 public:
  // Starts behind the eight signature bytes without looking at them. Data shorter than that simply
  // has no chunks.
  explicit ChunkWalker(Bytes png) : png_(png), position_(kSignatureSize) {}

  // The next chunk; none at the end of the data or after IEND.
  Result<std::optional<Chunk>> next() {
    if (ended_ || position_ >= png_.size()) return std::optional<Chunk>();
    // Length, type and checksum take four bytes each, so 12 is the smallest possible chunk.
    if (png_.size() - position_ < 12) return decoder_damage("PNG chunk cut short");
    const std::uint8_t* at = png_.data() + position_;
    const std::uint32_t length = be32(at);
    // The length comes from the file, so it is compared with what remains instead of being added
    // to the position first.
    if (length > png_.size() - position_ - 12) return decoder_damage("PNG chunk cut short");
    Chunk chunk{be32(at + 4), Bytes(at + 8, length)};
    // A PNG checksum covers the type and the data but not the length, hence the start at at + 4
    // and the four extra bytes.
    if (is_used(chunk.type) && crc32(0, at + 4, length + 4) != be32(at + 8 + length))
      return decoder_damage("PNG chunk checksum mismatch");
    position_ += std::size_t(length) + 12;
    ended_ = chunk.type == kIEND;
    return std::optional<Chunk>(chunk);
  }

 private:
  Bytes png_;
  std::size_t position_;
  bool ended_ = false;
};

void append_chunk(std::vector<std::uint8_t>& out, std::uint32_t type, Bytes data) {
  put_be32(out, std::uint32_t(data.size()));
  // Marks where the type begins, since the checksum runs from there and leaves out the length just
  // written.
  const std::size_t start = out.size();
  put_be32(out, type);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

struct FrameControl {
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
};

struct Frame {
  FrameControl control;
  // Cleared on a bad control chunk or a short fdAT chunk. advance() still succeeds then, and the
  // damage is reported by open_frame() when the frame is decoded.
  bool sound = true;
  bool from_idat = false;  // the default image is this frame's data
  std::vector<Bytes> data;
};

class ApngFrames final : public AnimationFrames {
 public:
  explicit ApngFrames(Bytes png) : walker_(png) {}

  Result<bool> advance() override {
    // Dropping the old frame first means that a failed or final advance() leaves nothing to
    // decode.
    frame_ = {};
    // A frame ends where the next fcTL chunk begins, so that chunk has been read ahead and waits
    // in pending_. After the last frame nothing is pending, the walker is at its end, and the loop
    // returns false.
    if (!pending_) {
      // Before the first frame: the header, the palette, and the default image when it is
      // not part of the animation.
      while (true) {
        auto chunk = PELNIX_TRY(walker_.next());
        if (!chunk) return false;
        if (chunk->type == kFCTL) {
          pending_ = chunk->data;
          break;
        }
        take_shared(*chunk);
      }
    }
    const Bytes control = *pending_;
    pending_.reset();
    frame_.emplace();
    // Must run before the chunks below are read: both this check and from_idat depend on whether
    // an IDAT chunk came before this fcTL, and take_shared() changes seen_idat_.
    frame_->sound = read_frame_control(control, frame_->control);
    frame_->from_idat = !seen_idat_;
    while (true) {
      auto chunk = PELNIX_TRY(walker_.next());
      if (!chunk) break;
      if (chunk->type == kFCTL) {
        pending_ = chunk->data;
        break;
      }
      if (chunk->type == kIDAT && frame_->from_idat) {
        frame_->data.push_back(chunk->data);
      } else if (chunk->type == kFDAT && !frame_->from_idat) {
        // An fdAT chunk opens with a four-byte sequence number that IDAT does not have, so it is
        // cut off before the data is reused as IDAT.
        if (chunk->data.size() < 4)
          frame_->sound = false;
        else
          frame_->data.push_back(chunk->data.subspan(4));
      }
      // A palette or transparency chunk may also stand between the first fcTL and the image data,
      // so shared chunks are collected here too.
      take_shared(*chunk);
    }
    return true;
  }

  Result<DecodedImage> decode_first() override {
    PngReader reader = PELNIX_TRY(open_frame());
    DecodedImage canvas = blank_image(canvas_width_, canvas_height_, PixelLayout::Rgba8);
    // The frame may be smaller than the canvas, so it is decoded at its own offset; the pixels
    // around it stay as blank_image() made them.
    PELNIX_TRY(reader.decode_into(canvas, frame_->control.x, frame_->control.y));
    return canvas;
  }

  Result<void> check_next() override {
    PngReader reader = PELNIX_TRY(open_frame());
    return reader.check_pixels();
  }

 private:
  void take_shared(const Chunk& chunk) {
    // Only a header of the exact size is copied. Without one the canvas stays 0 by 0 and
    // read_frame_control() rejects every frame.
    if (chunk.type == kIHDR && chunk.data.size() == 13) {
      std::memcpy(header_, chunk.data.data(), 13);
      canvas_width_ = be32(header_);
      canvas_height_ = be32(header_ + 4);
    } else if (chunk.type == kIDAT) {
      // From here on PLTE and tRNS are ignored, because they apply only when they come before the
      // image data.
      seen_idat_ = true;
    } else if (!seen_idat_ && chunk.type == kPLTE) {
      palette_ = chunk.data;
    } else if (!seen_idat_ && chunk.type == kTRNS) {
      transparency_ = chunk.data;
    }
  }

  bool read_frame_control(Bytes data, FrameControl& control) const {
    if (data.size() != 26) return false;
    control = {be32(&data[4]), be32(&data[8]), be32(&data[12]), be32(&data[16])};
    const std::uint8_t dispose = data[24], blend = data[25];
    if (control.width == 0 || control.height == 0 || dispose > 2 || blend > 1) return false;
    // The sums are made in 64 bits: x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and
    // seem to fit.
    if (std::uint64_t(control.x) + control.width > canvas_width_ ||
        std::uint64_t(control.y) + control.height > canvas_height_)
      return false;
    // The default image, when it is a frame, covers the whole canvas.
    if (!seen_idat_ && (control.x != 0 || control.y != 0 || control.width != canvas_width_ ||
                        control.height != canvas_height_))
      return false;
    return true;
  }

  // The current frame as a PNG of its own: the file's header with the frame's size, the shared
  // palette and transparency, and the frame's data as IDAT chunks.
  Result<PngReader> open_frame() {
    if (!frame_ || !frame_->sound || frame_->data.empty())
      return decoder_damage("damaged animation frame");
    std::size_t size =
        kSignatureSize + std::size_t{3} * 12 + 13 + palette_.size() + transparency_.size();
    for (Bytes part : frame_->data) size += part.size() + 12;
    // clear() keeps the memory, so later frames can reuse the buffer of earlier ones.
    png_.clear();
    png_.reserve(size);
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    png_.insert(png_.end(), std::begin(kSignature), std::end(kSignature));
    std::uint8_t header[13];
    std::memcpy(header, header_, 13);
    // Width and height are the first eight header bytes, high byte first; a width of 300 becomes
    // 00 00 01 2C. The other five bytes, such as bit depth and colour type, stay as in the file.
    for (int i = 0; i < 4; ++i) {
      header[i] = std::uint8_t(frame_->control.width >> (24 - 8 * i));
      header[4 + i] = std::uint8_t(frame_->control.height >> (24 - 8 * i));
    }
    append_chunk(png_, kIHDR, header);
    if (!palette_.empty()) append_chunk(png_, kPLTE, palette_);
    if (!transparency_.empty()) append_chunk(png_, kTRNS, transparency_);
    // The parts form one compressed stream, so their order must be kept; how it is cut into IDAT
    // chunks makes no difference.
    for (Bytes part : frame_->data) append_chunk(png_, kIDAT, part);
    append_chunk(png_, kIEND, {});
    return PngReader::open(png_, DecoderLimits{});
  }

  ChunkWalker walker_;
  std::uint8_t header_[13] = {};
  std::uint32_t canvas_width_ = 0, canvas_height_ = 0;
  Bytes palette_, transparency_;
  bool seen_idat_ = false;
  std::optional<Bytes> pending_;
  std::optional<Frame> frame_;
  std::vector<std::uint8_t> png_;
};

}  // namespace

Result<bool> has_animation_control(std::span<const std::uint8_t> png) {
  ChunkWalker walker(png);
  while (true) {
    auto chunk = PELNIX_TRY(walker.next());
    // The acTL chunk has to come before the image data, so the search can stop at the first IDAT
    // and leave the rest of the file unread. Damage met before that point is returned as an error,
    // not as false.
    if (!chunk || chunk->type == kIDAT) return false;
    if (chunk->type == kACTL) return true;
  }
}

// The returned object keeps views into png and does not copy it.
std::unique_ptr<AnimationFrames> apng_frames(std::span<const std::uint8_t> png) {
  return std::make_unique<ApngFrames>(png);
}

}  // namespace pelnix::images

// Windows bitmaps: a reader of our own, since no packaged decoder reports a refusal under size
// limits apart from damage. Core, info and V2 to V5 headers; 1, 4, 8, 16, 24 and 32 bits per
// pixel; uncompressed, bit fields and run-length encoded data.

#include <array>
#include <bit>
#include <vector>

#include "core/images/decode_limits.hpp"
#include "core/images/decoders.hpp"

namespace pelnix::images {

namespace {

// Codes as stored in the header; read_header refuses every value not listed here.
enum Compression : std::uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kAlphaBitFields = 6
};

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters: 0x34
// 0x12 gives 0x1234. The caller must have checked that the bytes exist. The 32-bit result lets
// le32 shift the upper half by 16.
std::uint32_t le16(const std::uint8_t* p) {
  return p[0] | std::uint32_t(p[1]) << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}

// One colour channel inside a 16- or 32-bit pixel. An empty mask keeps width 0, and take tests
// that first, so a missing channel reads as 0.
struct Mask {
  std::uint32_t bits = 0;
  int shift = 0;
  int width = 0;

  explicit Mask(std::uint32_t m = 0) : bits(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    width = std::popcount(m);
  }
  // The channel scaled to 8 bits.
  std::uint8_t take(std::uint32_t pixel) const {
    if (width == 0) return 0;
    const std::uint32_t v = (pixel & bits) >> shift;
    // Channels of 8 bits or more keep their top 8 bits: for 10 bits, 1023 >> 2 is 255. Narrower
    // ones are scaled with rounding so that the largest value reaches 255: for 5 bits, 16 gives
    // (16 * 255 + 15) / 31 = 132 and 31 gives 255.
    if (width >= 8) return std::uint8_t(v >> (width - 8));
    const std::uint32_t top = (1u << width) - 1;
    return std::uint8_t((v * 255 + top / 2) / top);
  }
};

// What read_header has validated. The palette is filled only for depths up to 8 bits and the masks
// only for 16 and 32, so has_alpha is false for every palette image.
struct Header {
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  unsigned bits = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t pixel_offset = 0;
  std::array<Mask, 4> masks;  // red, green, blue, alpha
  std::vector<std::array<std::uint8_t, 3>> palette;

  bool has_alpha() const { return masks[3].bits != 0; }
  // Stored rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3 words,
  // so 12 bytes.
  std::uint64_t stride() const { return (std::uint64_t(width) * bits + 31) / 32 * 4; }
};

// The file and info headers, the masks and the palette; any inconsistency is damage.
Result<Header> read_header(Bytes data) {
  // 14 bytes of file header plus the smallest info header, 12 bytes. The fixed reads up to info +
  // 11 rely on this; the larger headers are checked again below.
  if (data.size() < 26) return decoder_damage("bitmap header cut short");
  Header h;
  h.pixel_offset = le32(&data[10]);
  const std::uint32_t info_size = le32(&data[14]);
  const std::uint8_t* info = &data[14];
  // Signed and wider than the stored fields, because a negative height marks rows stored top down
  // and is negated below.
  std::int64_t width = 0, height = 0;
  std::size_t palette_entry = 4;
  std::uint64_t colours_used = 0;
  if (info_size == 12) {
    width = le16(info + 4), height = std::int16_t(le16(info + 6));
    h.bits = le16(info + 10);
    palette_entry = 3;
  } else if (info_size == 40 || info_size == 52 || info_size == 56 || info_size == 64 ||
             info_size == 108 || info_size == 124) {
    if (data.size() < 14 + std::uint64_t(info_size))
      return decoder_damage("bitmap header cut short");
    width = std::int32_t(le32(info + 4)), height = std::int32_t(le32(info + 8));
    h.bits = le16(info + 14);
    h.compression = le32(info + 16);
    colours_used = le32(info + 32);
  } else {
    return decoder_damage("unknown bitmap header");
  }
  // The 64-byte header is the OS/2 one, which gives code 3 another meaning; taken as bit fields,
  // it would have masks read where none are stored.
  if (info_size == 64 && h.compression >= 3)
    return decoder_damage("unsupported bitmap compression");
  if (width <= 0 || height == 0 || height == INT32_MIN) return decoder_damage("bad bitmap size");
  h.top_down = height < 0;
  h.width = std::uint32_t(width);
  h.height = std::uint32_t(height < 0 ? -height : height);

  std::uint64_t after_header = 14 + std::uint64_t(info_size);
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    if (h.bits != 16 && h.bits != 32) return decoder_damage("bit fields need 16 or 32 bits");
    // `count` is what the compression code asks for and `present` is what the header holds.
    // Headers of 56 bytes and up have an alpha mask even under kBitFields, and it is used; the
    // 52-byte one has only three, so alpha stays empty.
    const unsigned count = h.compression == kAlphaBitFields ? 4 : 3;
    // With a 40-byte header the masks follow it; larger headers hold them.
    const std::uint64_t at = info_size == 40 ? after_header : 14 + 40;
    if (info_size == 40) after_header += std::uint64_t{4} * count;
    const unsigned present = info_size == 40 ? count : info_size >= 56 ? 4 : 3;
    if (data.size() < at + std::uint64_t{4} * present)
      return decoder_damage("bitmap masks cut short");
    for (unsigned i = 0; i < present; ++i)
      h.masks[i] = Mask(le32(&data[at + std::uint64_t{4} * i]));
    if (info_size == 40 && count == 3) h.masks[3] = Mask(0);
  } else if (h.compression == kRgb) {
    switch (h.bits) {
      case 1:
      case 4:
      case 8:
      case 24:
        break;
      case 16:
        // Five bits per channel with the top bit ignored: 0x7FFF comes out as white.
        h.masks = {Mask(0x7C00), Mask(0x03E0), Mask(0x001F), Mask(0)};
        break;
      case 32:
        // The fourth byte is not taken as alpha here, so such images decode to Rgb8.
        h.masks = {Mask(0xFF0000), Mask(0xFF00), Mask(0xFF), Mask(0)};
        break;
      default:
        return decoder_damage("unsupported bit depth");
    }
  } else if (!(h.compression == kRle8 && h.bits == 8) && !(h.compression == kRle4 && h.bits == 4)) {
    return decoder_damage("unsupported bitmap compression");
  }
  if ((h.compression == kRle8 || h.compression == kRle4) && h.top_down)
    return decoder_damage("run-length data must be stored bottom up");

  if (h.bits <= 8) {
    const std::uint64_t most = 1u << h.bits;
    // Zero stands for a full palette, so a 4-bit image then needs 16 entries. At least one entry
    // always results, which put_index depends on.
    const std::uint64_t entries = colours_used == 0 ? most : colours_used;
    if (entries > most) return decoder_damage("palette too large");
    if (data.size() < after_header + entries * palette_entry)
      return decoder_damage("palette cut short");
    h.palette.resize(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint8_t* p = &data[after_header + i * palette_entry];
      // Entries are stored blue, green, red; the fourth byte of the longer form is ignored.
      h.palette[i] = {p[2], p[1], p[0]};
    }
  }
  // An offset equal to the size passes, and the decoder then finds no data. What matters here is
  // that the subtraction in decode cannot wrap.
  if (h.pixel_offset > data.size()) return decoder_damage("pixel data missing");
  return h;
}

// Writes the pixels into an image the caller has already sized. Header and image are held by
// reference, so both must outlive the decoder.
class BmpDecoder {
 public:
  BmpDecoder(Bytes data, const Header& header, DecodedImage& image)
      : data_(data), h_(header), image_(image), bpp_(bytes_per_pixel(image.layout)) {}

  Result<void> decode() {
    if (h_.compression == kRle8 || h_.compression == kRle4) return decode_rle();
    const std::uint64_t stride = h_.stride();
    // Asks for `height` whole strides, padding of the last row included. Once it passes, the row
    // loop needs no bounds checks of its own.
    if ((data_.size() - h_.pixel_offset) / stride < h_.height)
      return decoder_damage("pixel data cut short");
    for (std::uint32_t row = 0; row < h_.height; ++row) {
      const std::uint8_t* in = &data_[h_.pixel_offset + row * stride];
      for (std::uint32_t x = 0; x < h_.width; ++x) put(x, row, in);
    }
    return {};
  }

 private:
  std::uint8_t* at(std::uint32_t x, std::uint32_t stored_row) {
    // Unless marked top down, the first stored row is the bottom one: with height 10, stored row 0
    // goes to y 9.
    const std::uint32_t y = h_.top_down ? stored_row : h_.height - 1 - stored_row;
    return &image_.pixels[std::size_t(y) * image_.row_bytes() + std::size_t(x) * bpp_];
  }

  void put_index(std::uint32_t x, std::uint32_t row, unsigned index) {
    std::uint8_t* out = at(x, row);
    // A short palette can leave indices without an entry; they take the first colour instead of
    // failing the image.
    const auto& c = index < h_.palette.size() ? h_.palette[index] : h_.palette[0];
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
  }

  void put(std::uint32_t x, std::uint32_t row, const std::uint8_t* in) {
    switch (h_.bits) {
      case 1:
        // The leftmost pixel is in the highest bit: x = 9 reads byte 1, shifted by 6.
        return put_index(x, row, in[x / 8] >> (7 - x % 8) & 1);
      case 4:
        return put_index(x, row, in[x / 2] >> (x % 2 ? 0 : 4) & 0xF);
      case 8:
        return put_index(x, row, in[x]);
      case 24: {
        std::uint8_t* out = at(x, row);
        out[0] = in[std::size_t{3} * x + 2], out[1] = in[std::size_t{3} * x + 1],
        out[2] = in[std::size_t{3} * x];
        return;
      }
      // Only 16 and 32 bits get here, since read_header refuses other depths.
      default: {
        const std::uint32_t pixel =
            h_.bits == 16 ? le16(in + std::size_t{2} * x) : le32(in + std::size_t{4} * x);
        std::uint8_t* out = at(x, row);
        for (unsigned c = 0; c < 3; ++c) out[c] = h_.masks[c].take(pixel);
        if (bpp_ == 4) out[3] = h_.masks[3].take(pixel);
      }
    }
  }

  // Runs and escapes; pixels that a jump or an early end passes over keep the first palette
  // colour.
  Result<void> decode_rle() {
    for (std::uint32_t row = 0; row < h_.height; ++row)
      for (std::uint32_t x = 0; x < h_.width; ++x) put_index(x, row, 0);
    const bool four = h_.compression == kRle4;
    std::uint64_t pos = h_.pixel_offset;
    std::uint32_t x = 0, row = 0;
    // Returns int so that -1, the end of the data, differs from every byte value.
    auto byte = [&]() -> int { return pos < data_.size() ? data_[pos++] : -1; };
    while (row < h_.height) {
      const int count = byte(), value = byte();
      if (count < 0 || value < 0) return decoder_damage("run-length data cut short");
      if (count > 0) {
        // A run stops at the right edge and does not wrap; the next row starts only at an escape.
        // In 4-bit data the two nibbles alternate: count 5 with value 0x12 gives 1, 2, 1, 2, 1.
        for (int i = 0; i < count && x < h_.width; ++i, ++x)
          put_index(x, row, four ? (i % 2 ? value & 0xF : value >> 4) : unsigned(value));
        continue;
      }
      switch (value) {
        case 0:
          x = 0, ++row;
          break;
        case 1:
          return {};
        case 2: {
          const int dx = byte(), dy = byte();
          if (dx < 0 || dy < 0) return decoder_damage("run-length data cut short");
          // The jump may leave the image. A row past the end finishes the loop, and the x tests
          // keep later pixels from being written outside.
          x += unsigned(dx), row += unsigned(dy);
          break;
        }
        default: {
          const int n = value;
          // Literal pixels are padded to an even number of bytes: 5 pixels of 4 bits take 3 bytes,
          // and `pos` moves on by 4.
          const std::uint64_t bytes = four ? (std::uint64_t(n) + 1) / 2 : std::uint64_t(n);
          if (pos + bytes > data_.size()) return decoder_damage("run-length data cut short");
          for (int i = 0; i < n; ++i, ++x) {
            // Skips the write but still counts x, so the position stays right for a following
            // jump.
            if (x >= h_.width || row >= h_.height) continue;
            const std::uint8_t b = data_[pos + (four ? i / 2 : i)];
            put_index(x, row, four ? (i % 2 ? b & 0xF : b >> 4) : b);
          }
          pos += bytes + (bytes & 1);
        }
      }
    }
    return {};
  }

  Bytes data_;
  const Header& h_;
  DecodedImage& image_;
  unsigned bpp_;
};

}  // namespace

Result<DecodedImage> decode_bmp(Bytes data) {
  const Header header = PELNIX_TRY(read_header(data));
  // All limits are tested before the pixel buffer is allocated. A side over 8192 fails in
  // check_size as a decoder refusal; too many pixels within those sides fail in check_image_size
  // with the user's text.
  const DecoderLimits limits;
  PELNIX_TRY(limits.check_size(header.width, header.height));
  PELNIX_TRY(check_image_size(header.width, header.height));
  const PixelLayout layout = header.has_alpha() ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  PELNIX_TRY(limits.check_allocation(std::uint64_t(header.width) * header.height *
                                     bytes_per_pixel(layout)));
  DecodedImage image = blank_image(header.width, header.height, layout);
  PELNIX_TRY(BmpDecoder(data, header, image).decode());
  return image;
}

}  // namespace pelnix::images

/*
 * Builds small PNG, APNG, JPEG, GIF, WebP and BMP files, and EXIF blocks, in memory as byte
 * vectors. Compressed pixels come from libpng, libjpeg, giflib or libwebp, while APNG and WebP
 * chunk framing, the BMP and the EXIF data are written byte by byte. Animated PNG and WebP files
 * reuse the still-image writers: the compressed data is cut out of a finished still and wrapped in
 * frame chunks. Picture content comes from a row callback that receives a zeroed row, or from a
 * single colour.
 */
#include "tests/unit/images/image_fixtures.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace pelnix::testing::images {

namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
// Keeps the low `bytes` bytes of v, lowest first, and drops the rest: 639 (0x27F) in 3 bytes
// becomes 7F 02 00.
void put_le(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, std::uint32_t(data.size()));
  // The CRC covers the type and the data but not the length, so its start is marked once the
  // length is out.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

struct PngChunk {
  std::string type;
  Bytes data;
};

// Steps through a PNG by its length fields. A chunk takes 12 bytes besides its data: length, type
// and CRC, 4 each. The CRC is skipped without being compared, and the input has to be a complete
// PNG, such as png() returns.
std::vector<PngChunk> png_chunks(const Bytes& png) {
  std::vector<PngChunk> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(&png[at]);
    chunks.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                      Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)});
    at += 12 + length;
  }
  return chunks;
}

void on_png_write(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
// libpng requires that its error handler does not return, so the message leaves as an exception.
void on_png_error(png_structp, png_const_charp message) {
  throw std::runtime_error(message);
}

Bytes frame_control(std::uint32_t seq, const ApngFrame& f) {
  Bytes out;
  for (std::uint32_t v : {seq, f.width, f.height, f.x, f.y}) put_be32(out, v);
  out.insert(out.end(), {0, 1, 0, 10, 0, 0});  // delay 1/10 s, no disposal, source blend
  return out;
}

// Joins the data of the IDAT chunks, because a PNG may split its one zlib stream over several. The
// result can go into a single IDAT or fdAT chunk.
Bytes idat_of(const Bytes& png) {
  Bytes data;
  for (const auto& chunk : png_chunks(png))
    if (chunk.type == "IDAT") data.insert(data.end(), chunk.data.begin(), chunk.data.end());
  return data;
}

}  // namespace

Bytes png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
          const RowFill& fill, const Bytes& exif, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, on_png_write, nullptr);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // A palette image needs its colours before the pixel data. Index 0 is black, so rows that are
  // not filled come out black.
  if (colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_set_PLTE(png, info, palette, 2);
  }
  if (!exif.empty())
    png_set_eXIf_1(png, info, png_uint_32(exif.size()), const_cast<png_bytep>(exif.data()));
  png_write_info(png, info);
  // Adam7 has 7 passes. With this handling on, libpng takes full rows in each pass and picks the
  // pixels itself, so `fill` runs 7 times for a row and must give the same bytes each time. The
  // call follows png_write_info, through which the writer learns the interlace type.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  std::vector<std::uint8_t> row(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) {
      // The buffer is reused, so without this a `fill` that sets part of a row would keep bytes of
      // the row before.
      std::fill(row.begin(), row.end(), 0);
      if (fill) fill(y, row.data());
      png_write_row(png, row.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes png_rgba(std::uint32_t width, std::uint32_t height, Rgba c) {
  return png(width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, [&](std::uint32_t, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < width; ++x)
      row[4 * x] = c.r, row[4 * x + 1] = c.g, row[4 * x + 2] = c.b, row[4 * x + 3] = c.a;
  });
}

void set_png_size(Bytes& png, std::uint32_t width, std::uint32_t height) {
  for (int i = 0; i < 4; ++i) {
    // The signature takes 8 bytes, then come IHDR's length at 8, its type at 12, the width at 16
    // and the height at 20, both big-endian.
    png[16 + i] = std::uint8_t(width >> (24 - 8 * i));
    png[20 + i] = std::uint8_t(height >> (24 - 8 * i));
  }
  // The 17 bytes are 4 of type and 13 of header data, and the CRC follows at 12 + 17 = 29. Without
  // a new CRC the file would test a damaged header, not an unusual size.
  const std::uint32_t crc = std::uint32_t(crc32(0, &png[12], 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
}

// Frames are encoded as separate RGBA PNGs of which just the compressed data is kept. It fits
// under the canvas's IHDR because depth and colour type are the same. With `default_is_frame`, the
// first frame should have the canvas size, since its data becomes the IDAT that IHDR describes.
Bytes apng(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
           bool default_is_frame) {
  const Bytes base = png_rgba(width, height, {128, 128, 128, 255});
  Bytes out(base.begin(), base.begin() + 8);
  png_chunk(out, "IHDR", png_chunks(base)[0].data);
  Bytes control;
  // The count is that of `frames`, so a separate default image is not included. The 0 after it
  // asks for endless repetition.
  put_be32(control, std::uint32_t(frames.size()));
  put_be32(control, 0);
  png_chunk(out, "acTL", control);
  // fcTL and fdAT chunks share one sequence. Two frames give fcTL 0, IDAT, fcTL 1, fdAT 2 when the
  // first is the default image, else IDAT, fcTL 0, fdAT 1, fcTL 2, fdAT 3.
  std::uint32_t seq = 0;
  if (frames.empty()) png_chunk(out, "IDAT", idat_of(base));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const ApngFrame& f = frames[i];
    const Bytes data = idat_of(png_rgba(f.width, f.height, f.colour));
    if (i == 0 && default_is_frame) {
      png_chunk(out, "fcTL", frame_control(seq++, f));
      png_chunk(out, "IDAT", data);
      continue;
    }
    if (i == 0) png_chunk(out, "IDAT", idat_of(base));
    png_chunk(out, "fcTL", frame_control(seq++, f));
    Bytes fdat;
    put_be32(fdat, seq++);
    fdat.insert(fdat.end(), data.begin(), data.end());
    png_chunk(out, "fdAT", fdat);
  }
  png_chunk(out, "IEND", {});
  return out;
}

Bytes apng_with_frames(std::uint32_t width, std::uint32_t height, unsigned count) {
  std::vector<ApngFrame> frames{{width, height, 0, 0, {255, 0, 0, 255}}};
  // The modulo keeps the pixel inside the canvas: at width 4, frame 5 sits at x = 1. A count of 0
  // still yields the full first frame.
  for (unsigned i = 1; i < count; ++i) frames.push_back({1, 1, i % width, 0, {0, 0, 255, 255}});
  return apng(width, height, frames);
}

namespace {

// Common path of the JPEG builders. A filled `scans` replaces the encoder's scan script,
// `simple_progression` selects libjpeg's standard progressive one, and with neither the default
// layout stays.
Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, int components, const RowFill& fill,
                  const Bytes& exif, const std::vector<jpeg_scan_info>& scans,
                  bool simple_progression = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also reset the quality
  // tables and the scan script, so those choices have to come after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  if (simple_progression) jpeg_simple_progression(&info);
  if (!scans.empty()) {
    // libjpeg keeps this pointer and not a copy, so `scans` must outlive the compression.
    info.scan_info = scans.data();
    info.num_scans = int(scans.size());
  }
  jpeg_start_compress(&info, TRUE);
  // Extra markers belong between jpeg_start_compress and the first scanline.
  if (!exif.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
  std::vector<std::uint8_t> row(std::size_t(width) * components);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    if (fill) fill(y, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  // `buffer` and `size` are final after this call, since the output may have moved to a larger
  // block while it grew. The block is ours to free, once it has been copied.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace

Bytes jpeg(std::uint32_t width, std::uint32_t height, int components, const RowFill& fill,
           const Bytes& exif) {
  return encode_jpeg(width, height, components, fill, exif, {});
}

Bytes progressive_jpeg(std::uint32_t width, std::uint32_t height, int precision_bits) {
  std::vector<jpeg_scan_info> scans;
  // Coefficient k is sent alone, first without its lowest precision_bits bits, then with one scan
  // per missing bit. The last two fields are the previous and the new lowest bit. For 6 bits these
  // are 0/6, 6/5 and so on to 1/0: 7 scans per coefficient, 7 × 64 = 448 in all. For 10 bits it is
  // 11 × 64 = 704.
  for (int k = 0; k < 64; ++k) {
    scans.push_back({1, {0}, k, k, 0, precision_bits});
    for (int al = precision_bits - 1; al >= 0; --al) scans.push_back({1, {0}, k, k, al + 1, al});
  }
  return encode_jpeg(width, height, 1, {}, {}, scans);
}

Bytes simply_progressive_jpeg(std::uint32_t width, std::uint32_t height, int components,
                              const RowFill& fill) {
  return encode_jpeg(width, height, components, fill, {}, {}, true);
}

// Changes the size in the frame header and leaves the compressed data alone. JPEG has no checksum
// to renew. The fields have 16 bits, so higher bits of a size are lost.
void set_jpeg_size(Bytes& jpeg, std::uint32_t width, std::uint32_t height) {
  for (std::size_t at = 2; at + 9 < jpeg.size();) {
    const std::uint8_t marker = jpeg[at + 1];
    // These are the baseline and the progressive frame header. After the marker come 2 bytes of
    // length and 1 of precision, which puts the height at 5 and the width at 7, high byte first.
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[at + 5] = std::uint8_t(height >> 8), jpeg[at + 6] = std::uint8_t(height);
      jpeg[at + 7] = std::uint8_t(width >> 8), jpeg[at + 8] = std::uint8_t(width);
      return;
    }
    // The length counts its own two bytes but not the two of the marker.
    at += 2 + (std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  throw std::runtime_error("no frame header");
}

namespace {

// giflib takes a returned count equal to `size` as success.
int on_gif_write(GifFileType* gif, const GifByteType* data, int size) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + size);
  return size;
}

}  // namespace

Bytes gif(std::uint32_t width, std::uint32_t height, unsigned frames, bool interlaced) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, on_gif_write, &error);
  EGifSetGifVersion(gif, true);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(gif, int(width), int(height), 2, 0, map);
  for (unsigned i = 0; i < frames; ++i) {
    const std::uint32_t fw = i == 0 ? width : 1, fh = i == 0 ? height : 1;
    GraphicsControlBlock control{0, false, 1, i == 0 ? 0 : NO_TRANSPARENT_COLOR};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    // A graphics control extension applies to the image that follows, so it goes out before the
    // image descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension);
    EGifPutImageDesc(gif, 0, 0, int(fw), int(fh), i == 0 && interlaced, nullptr);
    std::vector<GifPixelType> line(fw);
    // Interlaced rows go out in pass order; the pattern follows the picture row.
    std::vector<std::uint32_t> order;
    if (i == 0 && interlaced) {
      // Each pair is the first row and the step of one pass. A height of 10 gives 0 8, then 4,
      // then 2 6, then 1 3 5 7 9.
      for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
        for (std::uint32_t y = start; y < fh; y += step) order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < fh; ++y) order.push_back(y);
    }
    for (std::uint32_t y : order) {
      for (std::uint32_t x = 0; x < fw; ++x) line[x] = GifPixelType(i == 0 ? (x + y) % 4 : 3);
      EGifPutLine(gif, line.data(), int(fw));
    }
  }
  // Closing writes the trailer byte and frees the GIF handle. The colour map was allocated
  // separately and needs its own call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes webp_lossless(std::uint32_t width, std::uint32_t height, Rgba c) {
  return webp_lossless(width, height, [&](std::uint32_t, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < width; ++x)
      row[4 * x] = c.r, row[4 * x + 1] = c.g, row[4 * x + 2] = c.b, row[4 * x + 3] = c.a;
  });
}

// Needs a callable `rgba_rows`: unlike in png, jpeg and bmp, there is no test for an empty
// function.
Bytes webp_lossless(std::uint32_t width, std::uint32_t height, const RowFill& rgba_rows) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) rgba_rows(y, &pixels[std::size_t(y) * width * 4]);
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(pixels.data(), int(width), int(height), int(width * 4), &encoded);
  // libwebp returns a size of 0 on failure, which makes this an empty vector.
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

Bytes webp_lossy(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 3, 90);
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      WebPEncodeRGB(pixels.data(), int(width), int(height), int(width * 3), 80, &encoded);
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

// Drops the 12 bytes of "RIFF", size and "WEBP" in front of the first chunk.
Bytes image_chunk(const Bytes& simple_webp) {
  return Bytes(simple_webp.begin() + 12, simple_webp.end());
}

Bytes riff_chunk(const std::string& fourcc, const Bytes& payload, bool pad) {
  Bytes out(fourcc.begin(), fourcc.end());
  // The size leaves out the pad byte: a payload of 3 is stored as 3 and takes 8 + 3 + 1 = 12
  // bytes.
  put_le(out, std::uint32_t(payload.size()), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  if (pad && payload.size() % 2) out.push_back(0);
  return out;
}

// The size counts "WEBP" and the chunks, but not the 8 bytes before them. Chunks are joined as
// given, with no check of order or padding, so that tests can build files that break the rules.
Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body{'W', 'E', 'B', 'P'};
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes out{'R', 'I', 'F', 'F'};
  put_le(out, std::uint32_t(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes vp8x(std::uint32_t width, std::uint32_t height, std::uint8_t flags) {
  Bytes payload{flags, 0, 0, 0};
  // Sizes are stored less one in 24 bits, so 640 is written as 639 and a size must be at least 1.
  put_le(payload, width - 1, 3);
  put_le(payload, height - 1, 3);
  return riff_chunk("VP8X", payload);
}

Bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
           const Bytes& frame_chunks) {
  Bytes payload;
  // Offsets are stored halved, so an odd one is rounded down: 5 is stored as 2 and read back as 4.
  put_le(payload, x / 2, 3);
  put_le(payload, y / 2, 3);
  put_le(payload, width - 1, 3);
  put_le(payload, height - 1, 3);
  put_le(payload, 100, 3);
  payload.push_back(0);
  payload.insert(payload.end(), frame_chunks.begin(), frame_chunks.end());
  return riff_chunk("ANMF", payload);
}

Bytes webp_with_frames(std::uint32_t width, std::uint32_t height, unsigned count) {
  // The 0x02 flag declares an animation. One encoded pixel then serves as the image of each frame.
  std::vector<Bytes> chunks{vp8x(width, height, 0x02), riff_chunk("ANIM", {0, 0, 0, 0, 0, 0})};
  const Bytes pixel = image_chunk(webp_lossless(1, 1, {255, 0, 0, 255}));
  for (unsigned i = 0; i < count; ++i) chunks.push_back(anmf(0, 0, 1, 1, pixel));
  return riff(chunks);
}

// A negative height marks a bitmap stored top down. `fill` gets row numbers in file order, so with
// a positive height its row 0 is the bottom of the picture.
Bytes bmp(std::uint32_t width, std::int32_t height, int bits, const RowFill& fill) {
  const std::uint32_t rows = std::uint32_t(height < 0 ? -height : height);
  const std::uint32_t header = bits == 32 ? 108 : 40;
  // Rows are padded to 4 bytes: 3 pixels of 24 bits make 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes with 9 of pixels.
  const std::uint32_t stride = (width * bits + 31) / 32 * 4;
  Bytes out{'B', 'M'};
  put_le(out, 14 + header + stride * rows, 4);
  put_le(out, 0, 4);
  put_le(out, 14 + header, 4);
  put_le(out, header, 4);
  put_le(out, width, 4);
  put_le(out, std::uint32_t(height), 4);
  put_le(out, 1, 2);
  put_le(out, std::uint32_t(bits), 2);
  put_le(out, bits == 32 ? 3 : 0, 4);  // bit fields for 32 bits
  for (int i = 0; i < 5; ++i) put_le(out, 0, 4);
  if (bits == 32) {
    // Masks for red, green, blue and alpha. In a little-endian pixel they mean the byte order
    // blue, green, red, alpha, which the row loop below writes. The resize fills the header up to
    // its 108 bytes.
    for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u})
      put_le(out, mask, 4);
    out.resize(14 + header, 0);
  }
  std::vector<std::uint8_t> rgba(std::size_t(width) * 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::fill(rgba.begin(), rgba.end(), 0);
    if (fill) fill(r, rgba.data());
    Bytes row;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &rgba[4 * x];
      row.insert(row.end(), {p[2], p[1], p[0]});
      if (bits == 32) row.push_back(p[3]);
    }
    row.resize(stride, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Bytes exif_orientation(int orientation, bool big_endian, bool prefix) {
  Bytes out;
  if (prefix) out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out.push_back(std::uint8_t(v >> (8 * (big_endian ? bytes - 1 - i : i))));
  };
  out.insert(out.end(), big_endian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                   : std::initializer_list<std::uint8_t>{'I', 'I'});
  put(42, 2);
  // The offset of the first directory counts from the byte-order mark, not from the "Exif" prefix:
  // 2 + 2 + 4 = 8.
  put(8, 4);
  put(2, 2);  // two entries: another tag first, so the reader has to look past it
  put(0x010F, 2), put(2, 2), put(1, 4), put(0, 4);
  // A 16-bit value sits in the first two bytes of its 4-byte field in either byte order, hence the
  // two separate writes. Orientation 6 gives 00 06 00 00 or 06 00 00 00.
  put(0x0112, 2), put(3, 2), put(1, 4), put(std::uint32_t(orientation), 2), put(0, 2);
  put(0, 4);
  return out;
}

}  // namespace pelnix::testing::images

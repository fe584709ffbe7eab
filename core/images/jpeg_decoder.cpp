// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "core/images/decode_limits.hpp"
#include "core/images/decoders.hpp"

namespace pelnix::images {

namespace {

// Progressive files may carry any number of scans, each a full pass over the coefficients; a
// few hundred are plenty for real images.
constexpr int kMaxScans = 500;

// The number of scans alone does not bound the work: each scan visits every block of the
// components it covers, so a few hundred scans of a large image, holding next to no data, cost
// seconds of decoding in a file of a hundred kilobytes. The work of the scans is therefore
// counted against a budget that follows the image's size. Units: a sixteenth of what a first
// scan costs per block; a refinement scan costs about twice that per block, and more the wider
// its band, since it walks the band's coefficients in every block (measured with
// libjpeg-turbo). libjpeg's own progression costs 15 to 17 first-scan passes over the image;
// 48 leave room for encoders that refine further, and a crafted file refused there has cost
// less than a plain decode of its size (at 16 megapixels about 0.17 s here, against 0.23 s for
// a baseline photograph). Small images get the budget of a 1024 x 1024 grey one, whose
// decoding is quick whatever its scans.
constexpr std::uint64_t kFirstScanCost = 16;
constexpr std::uint64_t kRefinementScanCost = 32;
constexpr std::uint64_t kBudgetPasses = 48;
constexpr std::uint64_t kSmallestBudgetBlocks = std::uint64_t{128} * 128;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  bool over_limit = false;
  bool work_exceeded = false;
};

[[noreturn]] void on_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  const int code = info->err->msg_code;
  if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY || code == JERR_IMAGE_TOO_BIG)
    errors->over_limit = true;
  std::longjmp(errors->jump, 1);
}

// Warnings about recoverable damage (a truncated scan, a bad restart marker) are not failures,
// and the system writes no diagnostics of its own.
void on_output_message(j_common_ptr) {}

// libjpeg calls the monitor before it reads each further piece of input, so a scan is counted
// once its header has been read and before any of its data is decoded.
struct ScanWork {
  jpeg_progress_mgr base{};
  int counted_scans = 0;
  std::uint64_t spent = 0;
  std::uint64_t budget = 0;
};

std::uint64_t scan_cost(const jpeg_decompress_struct& info) {
  std::uint64_t blocks = 0;
  for (int i = 0; i < info.comps_in_scan; ++i)
    blocks += std::uint64_t(info.cur_comp_info[i]->width_in_blocks) *
              info.cur_comp_info[i]->height_in_blocks;
  const std::uint64_t per_block =
      info.Ah == 0 ? kFirstScanCost : kRefinementScanCost + std::uint64_t(info.Se - info.Ss + 1);
  return blocks * per_block;
}

void on_progress(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  auto* errors = reinterpret_cast<ErrorManager*>(info->err);
  if (decompress->input_scan_number > kMaxScans) {
    errors->over_limit = true;
    std::longjmp(errors->jump, 1);
  }
  auto* work = reinterpret_cast<ScanWork*>(info->progress);
  if (decompress->input_scan_number == work->counted_scans) return;
  work->counted_scans = decompress->input_scan_number;
  work->spent += scan_cost(*decompress);
  // Not a limit that the image was opened with: such a file is refused as one that cannot be
  // decoded.
  if (work->spent > work->budget) {
    errors->work_exceeded = true;
    std::longjmp(errors->jump, 1);
  }
}

class JpegDecoder {
 public:
  explicit JpegDecoder(Bytes data) {
    info_.err = jpeg_std_error(&errors_.base);
    errors_.base.error_exit = on_error_exit;
    errors_.base.output_message = on_output_message;
    work_.base.progress_monitor = on_progress;
    jpeg_create_decompress(&info_);
    info_.progress = &work_.base;
    jpeg_mem_src(&info_, data.data(), static_cast<unsigned long>(data.size()));
  }
  ~JpegDecoder() { jpeg_destroy_decompress(&info_); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  Result<void> read_header() {
    if (setjmp(errors_.jump)) return failure();
    jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info_, TRUE);
    std::uint64_t blocks = 0;
    for (int i = 0; i < info_.num_components; ++i)
      blocks +=
          std::uint64_t(info_.comp_info[i].width_in_blocks) * info_.comp_info[i].height_in_blocks;
    work_.budget = kBudgetPasses * kFirstScanCost * std::max(blocks, kSmallestBudgetBlocks);
    return {};
  }

  std::uint32_t width() const { return info_.image_width; }
  std::uint32_t height() const { return info_.image_height; }

  void set_memory_limit(std::uint64_t bytes) {
    info_.mem->max_memory_to_use = static_cast<long>(bytes);
  }

  int orientation() const {
    for (jpeg_saved_marker_ptr m = info_.marker_list; m != nullptr; m = m->next) {
      if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
          std::memcmp(m->data, "Exif\0\0", 6) == 0)
        return exif_orientation(Bytes(m->data, m->data_length));
    }
    return 1;
  }

  Result<DecodedImage> decode(const DecoderLimits& limits) {
    const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    const bool grey = info_.jpeg_color_space == JCS_GRAYSCALE;
    info_.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    if (!start()) return failure();
    const PixelLayout layout = grey ? PixelLayout::Grey8 : PixelLayout::Rgb8;
    PELNIX_TRY(limits.check_allocation(std::uint64_t(info_.output_width) * info_.output_height *
                                       bytes_per_pixel(layout)));
    if (info_.output_components != (cmyk ? 4 : int(channels(layout))))
      return decoder_damage("unexpected JPEG output");
    // Every row is written below or the image is refused: a file that ends early still yields
    // all of its rows, libjpeg making up the missing data.
    DecodedImage image = unfilled_image(info_.output_width, info_.output_height, layout);
    std::vector<std::uint8_t> scratch(cmyk ? std::size_t(image.width) * 4 : 0);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::uint8_t* row = &image.pixels[y * image.row_bytes()];
      if (!read_row(cmyk ? scratch.data() : row)) return failure();
      if (cmyk) cmyk_to_rgb(scratch.data(), row, image.width);
    }
    return image;
  }

 private:
  bool start() {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&info_);
    return true;
  }

  bool read_row(std::uint8_t* row) {
    if (setjmp(errors_.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&info_, rows, 1) == 1;
  }

  // Adobe writes CMYK inverted, as most CMYK JPEGs in circulation are.
  void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) const {
    const bool inverted = info_.saw_Adobe_marker;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
      const unsigned k = inverted ? in[3] : 255 - in[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? in[c] : 255 - in[c];
        out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
      }
    }
  }

  std::unexpected<Error> failure() {
    char text[JMSG_LENGTH_MAX] = {};
    errors_.base.format_message(reinterpret_cast<j_common_ptr>(&info_), text);
    if (errors_.work_exceeded) return decoder_damage("more scans than the image's size allows");
    if (errors_.over_limit) return decoder_refusal(text);
    return decoder_damage(text);
  }

  ErrorManager errors_;
  ScanWork work_;
  jpeg_decompress_struct info_{};
};

}  // namespace

Result<DecodedImage> decode_jpeg(Bytes data) {
  const DecoderLimits limits;
  JpegDecoder decoder(data);
  PELNIX_TRY(decoder.read_header());
  PELNIX_TRY(limits.check_size(decoder.width(), decoder.height()));
  PELNIX_TRY(check_image_size(decoder.width(), decoder.height()));
  decoder.set_memory_limit(limits.max_allocation);
  const int orientation = decoder.orientation();
  DecodedImage image = PELNIX_TRY(decoder.decode(limits));
  return apply_orientation(std::move(image), orientation);
}

}  // namespace pelnix::images

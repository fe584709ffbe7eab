// Decoding a user's 12-megapixel photograph (JPEG) and graphic (PNG), next to gdk-pixbuf decoding
// the very same bytes in the same process. Both files are made here at start-up, so no sample
// is needed. Each round runs both sides on both files, the order turned round every other
// round, and each side's time includes handing its output back to the allocator. The rounds
// three times: with outputs in memory fresh from the system (our side asking for huge pages),
// the same with huge pages refused to the whole process, then in memory reused.
//
//   taskset -c 6,7 bench_images [--rounds=N]      (N at least 5; default 7)

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_flags.hpp"
#include "core/images/png_encoder.hpp"
#include "core/images/user_image.hpp"

namespace pelnix::bench {
namespace {

using images::DecodedImage;
using images::PixelLayout;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

std::uint32_t noise(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
  h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12;
  return h;
}

std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// A photograph's worth of detail: broad gradients, some texture and sensor-like noise.
void photo_row(std::uint32_t y, std::uint8_t* row, unsigned channels, int noise_amplitude) {
  for (std::uint32_t x = 0; x < kWidth; ++x, row += channels) {
    const double base =
        110 + 70 * std::sin(x / 310.0 + y / 470.0) + 30 * std::sin(x / 23.0) * std::cos(y / 37.0);
    const int n = noise_amplitude
                      ? int(noise(x, y) % unsigned(2 * noise_amplitude + 1)) - noise_amplitude
                      : 0;
    row[0] = clamp_byte(base + n);
    row[1] = clamp_byte(255.0 * y / kHeight + n);
    row[2] = clamp_byte(128 + 100 * std::cos((x + y) / 520.0) + n);
    if (channels == 4) row[3] = clamp_byte(255 - 60.0 * x / kWidth);
  }
}

Bytes make_jpeg() {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = kWidth, info.image_height = kHeight, info.input_components = 3,
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(kWidth * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    photo_row(y, row.data(), 3, 8);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  Bytes bytes(out, out + size);
  std::free(out);
  jpeg_destroy_compress(&info);
  return bytes;
}

Bytes make_png() {
  DecodedImage image = images::unfilled_image(kWidth, kHeight, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < kHeight; ++y)
    photo_row(y, &image.pixels[y * image.row_bytes()], 4, 1);
  auto png = images::encode_png_rgba(image);
  if (!png) {
    std::fprintf(stderr, "PNG encoding failed\n");
    std::exit(1);
  }
  return *png;
}

struct Output {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 0;
  Bytes pixels;  // packed rows, only for the check of agreement
};

Output ours(const Bytes& file, bool keep) {
  auto decoded = images::decode_user_image(file);
  if (!decoded) {
    std::fprintf(stderr, "decode_user_image: %s\n", decoded.error().describe().c_str());
    std::exit(1);
  }
  const DecodedImage& image = decoded->image;
  Output out{image.width, image.height, images::channels(image.layout), {}};
  if (keep) out.pixels.assign(image.pixels.begin(), image.pixels.end());
  return out;
}

Output pixbuf(const Bytes& file, const char* type, bool keep) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  GError* error = nullptr;
  if (loader == nullptr || !gdk_pixbuf_loader_write(loader, file.data(), file.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::fprintf(stderr, "gdk-pixbuf: %s\n", error ? error->message : "no loader");
    std::exit(1);
  }
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  Output out{std::uint32_t(gdk_pixbuf_get_width(image)),
             std::uint32_t(gdk_pixbuf_get_height(image)),
             unsigned(gdk_pixbuf_get_n_channels(image)),
             {}};
  if (keep) {
    const std::size_t row = std::size_t(out.width) * out.channels;
    const guint8* pixels = gdk_pixbuf_read_pixels(image);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      const guint8* from = pixels + std::size_t(y) * gdk_pixbuf_get_rowstride(image);
      out.pixels.insert(out.pixels.end(), from, from + row);
    }
  }
  g_object_unref(loader);
  return out;
}

// The largest difference of a sample between the two decodes; -1 when they differ in shape.
int disagreement(const Output& a, const Output& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size())
    return -1;
  int most = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return most;
}

struct Times {
  double wall_ms = 0, cpu_ms = 0;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

Times timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  work();
  return {
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
      thread_cpu_ms() - cpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

struct Case {
  const char* name;
  const Bytes* file;
  const char* pixbuf_type;
};

void measure(const Case (&cases)[2], int rounds) {
  std::vector<Times> mine[2], theirs[2];
  std::printf("load before the rounds: %s\n", loadavg().c_str());
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const Case& c = cases[k];
      auto ours_side = [&] { ours(*c.file, false); };
      auto their_side = [&] { pixbuf(*c.file, c.pixbuf_type, false); };
      if (round % 2 == 0) {
        mine[k].push_back(timed(ours_side));
        theirs[k].push_back(timed(their_side));
      } else {
        theirs[k].push_back(timed(their_side));
        mine[k].push_back(timed(ours_side));
      }
      std::printf(
          "round %d %-32s ours %7.1f ms (processor %7.1f)  gdk-pixbuf %7.1f ms (processor %7.1f)\n",
          round + 1, c.name, mine[k].back().wall_ms, mine[k].back().cpu_ms,
          theirs[k].back().wall_ms, theirs[k].back().cpu_ms);
    }
  }
  std::printf("load after the rounds: %s\n", loadavg().c_str());
  std::printf("medians over %d rounds; ratio = ours / gdk-pixbuf (median of the rounds' ratios)\n",
              rounds);
  for (int k = 0; k < 2; ++k) {
    std::vector<double> ow, oc, pw, pc, rw, rc;
    for (std::size_t i = 0; i < mine[k].size(); ++i) {
      const Times& o = mine[k][i];
      const Times& p = theirs[k][i];
      ow.push_back(o.wall_ms), oc.push_back(o.cpu_ms), pw.push_back(p.wall_ms),
          pc.push_back(p.cpu_ms);
      rw.push_back(o.wall_ms / p.wall_ms), rc.push_back(o.cpu_ms / p.cpu_ms);
    }
    std::printf(
        "%-32s wall: ours %7.1f ms, gdk-pixbuf %7.1f ms, ratio %.2f;  processor: ours %7.1f ms, "
        "gdk-pixbuf %7.1f ms, ratio %.2f\n",
        cases[k].name, median(ow), median(pw), median(rw), median(oc), median(pc), median(rc));
  }
}

int run(int rounds) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("processors allowed: %d; load before making the files: %s\n", CPU_COUNT(&cpus),
              loadavg().c_str());
  const Bytes jpeg = make_jpeg(), png = make_png();
  const Case cases[2] = {{"JPEG 4000 x 3000, RGB out", &jpeg, "jpeg"},
                         {"PNG 4000 x 3000 RGBA, RGBA out", &png, "png"}};
  for (const Case& c : cases) {
    const int apart = disagreement(ours(*c.file, true), pixbuf(*c.file, c.pixbuf_type, true));
    std::printf("%s: %zu bytes, largest sample difference between the two decodes %d\n", c.name,
                c.file->size(), apart);
  }
  std::printf("\nEach output in memory fresh from the system, as in the application:\n");
  measure(cases, rounds);
  // Only our side asks for huge pages above; with them refused to the whole process both sides
  // take the same small-page faults, so this pass compares the decoding with equal freedom.
  if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0) {
    std::printf(
        "\nEach output in memory fresh from the system, huge pages refused to both sides:\n");
    measure(cases, rounds);
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  } else {
    std::printf("\nhuge pages could not be refused to the process; that pass is left out\n");
  }
  // From here on the allocator keeps what is freed and hands it out again, so both sides write
  // into memory that is already faulted in: what is left is the decoding itself.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::printf(
      "\nEach output in memory that the previous decode had used (freed memory kept by the "
      "allocator):\n");
  measure(cases, rounds);
  return 0;
}

}  // namespace
}  // namespace pelnix::bench

int main(int argc, char** argv) {
  int rounds = 7;
  if (auto given = pelnix::bench::BenchFlags(argc, argv, {"rounds"}).get("rounds"))
    rounds = std::max(5, std::atoi(given->c_str()));
  return pelnix::bench::run(rounds);
}

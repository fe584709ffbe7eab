/*
 * Works out bounded image sizes and resamples images by area averaging. resize_image builds one
 * weight table per axis, then sums the covered source rows for each target row, taking them from
 * RowCache, which has already scaled them across with colour multiplied by alpha. Dividing by the
 * summed alpha at the end turns the totals back into plain colour.
 */
#include "core/images/scaler.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelnix::images {

// The smaller of the two ratios wins, so neither side passes the bound: 200 × 100 with bound 96
// has ratios 0.48 and 0.96 and gives 96 × 48. At 1000 × 2 the height would round to 0 and is
// raised to 1.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound) {
  const double ratio = std::min(double(bound) / width, double(bound) / height);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * ratio)));
  };
  return {side(width), side(height)};
}

namespace {

// For each target index, the source indexes it covers and how much of each.
struct Coverage {
  std::vector<std::uint32_t> first;   // per target: first source index
  std::vector<std::uint32_t> count;   // per target: how many source indexes
  std::vector<std::uint32_t> offset;  // per target: where its weights start
  std::vector<double> weights;        // normalised to sum to 1 per target
};

// Both arguments must be above zero. Scaling 3 down to 2 makes each target 1.5 wide: target 0
// takes indexes 0 and 1 with weights 2/3 and 1/3, target 1 takes 1 and 2 with 1/3 and 2/3.
Coverage coverage(std::uint32_t source, std::uint32_t target) {
  Coverage c;
  c.first.resize(target), c.count.resize(target), c.offset.resize(target);
  const double scale = double(source) / target;
  for (std::uint32_t t = 0; t < target; ++t) {
    const double begin = t * scale, end = std::min<double>(source, (t + 1) * scale);
    const auto first = std::min<std::uint32_t>(source - 1, static_cast<std::uint32_t>(begin));
    auto last = static_cast<std::uint32_t>(std::ceil(end));
    // Guarantees at least one source index per target and none past the end, even when rounding
    // moves `end` slightly.
    last = std::clamp<std::uint32_t>(last, first + 1, source);
    c.first[t] = first, c.count[t] = last - first, c.offset[t] = std::uint32_t(c.weights.size());
    double total = 0;
    for (std::uint32_t s = first; s < last; ++s) {
      const double w = std::max(0.0, std::min<double>(end, s + 1) - std::max<double>(begin, s));
      c.weights.push_back(w);
      total += w;
    }
    for (std::uint32_t i = 0; i < c.count[t]; ++i) {
      double& w = c.weights[c.offset[t] + i];
      // If rounding leaves no overlap at all, equal shares avoid a division by zero.
      w = total > 0 ? w / total : 1.0 / c.count[t];
    }
  }
  return c;
}

// One source row scaled across, premultiplied by alpha: target width × 4 values.
class RowCache {
 public:
  // Keeps references to both arguments, so they must outlive the cache.
  RowCache(const DecodedImage& image, const Coverage& across, std::uint32_t width)
      : image_(image),
        across_(across),
        width_(width),
        rgba_(image.layout == PixelLayout::Rgba8 ? 0 : std::size_t(image.width) * 4) {
    for (auto& slot : slots_) slot.values.resize(std::size_t(width) * 4);
  }

  // Two slots are refilled in turn, so neighbouring target rows that share source rows need not
  // scale them again. The returned reference points into a slot that a later call may overwrite;
  // use it before asking for another row.
  const std::vector<double>& row(std::uint32_t y) {
    for (auto& slot : slots_)
      if (slot.y == y) return slot.values;
    Slot& slot = slots_[next_];
    next_ ^= 1;
    slot.y = y;
    // Rows already in 8-bit RGBA are read where they are.
    const std::uint8_t* rgba = &image_.pixels[std::size_t(y) * image_.row_bytes()];
    if (!rgba_.empty()) {
      row_to_rgba8(image_, y, rgba_.data());
      rgba = rgba_.data();
    }
    for (std::uint32_t t = 0; t < width_; ++t) {
      double sum[4] = {};
      for (std::uint32_t i = 0; i < across_.count[t]; ++i) {
        const std::uint8_t* p = rgba + std::size_t(across_.first[t] + i) * 4;
        // A fully transparent pixel gets weight 0 here, whatever colour it holds.
        const double w = across_.weights[across_.offset[t] + i] * p[3];
        sum[0] += w * p[0], sum[1] += w * p[1], sum[2] += w * p[2], sum[3] += w;
      }
      std::copy(sum, sum + 4, &slot.values[std::size_t(t) * 4]);
    }
    return slot.values;
  }

 private:
  struct Slot {
    // No 32-bit row number equals -1, so a fresh slot never matches.
    std::int64_t y = -1;
    std::vector<double> values;
  };
  const DecodedImage& image_;
  const Coverage& across_;
  std::uint32_t width_;
  // Room for one converted row; being empty also marks an image that is already RGBA.
  std::vector<std::uint8_t> rgba_;
  Slot slots_[2];
  int next_ = 0;
};

// Adding a half makes the truncating cast round to nearest, and the clamp keeps the cast in range.
std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
}

}  // namespace

DecodedImage resize_image(const DecodedImage& image, ImageSize size) {
  // coverage() divides by the target length and subtracts 1 from the source length, so zeros must
  // stop here.
  if (image.width == 0 || image.height == 0 || size.width == 0 || size.height == 0)
    return blank_image(0, 0, PixelLayout::Rgba8);
  const Coverage across = coverage(image.width, size.width);
  const Coverage down = coverage(image.height, size.height);
  RowCache rows(image, across, size.width);
  DecodedImage out = unfilled_image(size.width, size.height, PixelLayout::Rgba8);
  std::vector<double> sum(std::size_t(size.width) * 4);
  for (std::uint32_t ty = 0; ty < size.height; ++ty) {
    std::fill(sum.begin(), sum.end(), 0.0);
    for (std::uint32_t i = 0; i < down.count[ty]; ++i) {
      const std::vector<double>& row = rows.row(down.first[ty] + i);
      const double w = down.weights[down.offset[ty] + i];
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += w * row[k];
    }
    std::uint8_t* q = &out.pixels[ty * out.row_bytes()];
    for (std::uint32_t tx = 0; tx < size.width; ++tx, q += 4) {
      const double* s = &sum[std::size_t(tx) * 4];
      // An opaque red pixel averaged equally with a transparent one gives alpha 127.5 and red 0.5
      // × 255 × 255; the division restores red to 255, and alpha is stored as 128.
      if (s[3] > 0)
        q[0] = to_byte(s[0] / s[3]), q[1] = to_byte(s[1] / s[3]), q[2] = to_byte(s[2] / s[3]);
      else
        q[0] = q[1] = q[2] = 0;
      q[3] = to_byte(s[3]);
    }
  }
  return out;
}

}  // namespace pelnix::images

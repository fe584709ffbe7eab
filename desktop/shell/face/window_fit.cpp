/*
 * Computes, without touching a window, how far a window must shrink to fit the work area and where
 * to centre it. The frame is taken as outer minus inner size, and differences stop at zero, so
 * sizes never go negative.
 */
#include "desktop/shell/face/window_fit.hpp"

#include <algorithm>
#include <cmath>

namespace pelnix::shell {
namespace {

int floored_difference(int a, int b) {
  return std::max(0, a - b);
}

// Converts the new physical size to logical pixels and only ever lowers the minimum: 900 at scale
// 1.5 is 600, so 800 becomes 600. NaN (0 / 0) keeps the configured value.
int minimum_for(int configured, int new_inner, double scale_factor) {
  double logical = new_inner / scale_factor;
  if (std::isnan(logical)) return configured;
  return std::min(configured, static_cast<int>(logical));
}

}  // namespace

std::optional<FitResize> fit_resize(Rect work_area, Size inner, Size outer, Size configured_minimum,
                                    double scale_factor) {
  int frame_width = floored_difference(outer.width, inner.width);
  int frame_height = floored_difference(outer.height, inner.height);
  int available_width = floored_difference(work_area.width, frame_width);
  int available_height = floored_difference(work_area.height, frame_height);
  if (inner.width <= available_width && inner.height <= available_height) return std::nullopt;

  // An axis that already fits keeps its size.
  Size new_inner{std::min(inner.width, available_width), std::min(inner.height, available_height)};
  return FitResize{
      .inner = new_inner,
      .minimum = {minimum_for(configured_minimum.width, new_inner.width, scale_factor),
                  minimum_for(configured_minimum.height, new_inner.height, scale_factor)},
  };
}

Point centred_position(Rect work_area, Size outer) {
  return {work_area.x + floored_difference(work_area.width, outer.width) / 2,
          work_area.y + floored_difference(work_area.height, outer.height) / 2};
}

}  // namespace pelnix::shell

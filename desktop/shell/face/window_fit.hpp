#pragma once

#include <optional>

namespace pelnix::shell {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A window that does not fit the work area gets a smaller inner size and, where the configured
// minimum would keep it too large, a smaller minimum (in logical pixels).
struct FitResize {
  Size inner;
  Size minimum;
  friend bool operator==(const FitResize&, const FitResize&) = default;
};

// Steps 3 and 4 of fitting: sizes in physical pixels, `configured_minimum` in logical pixels
// (0 for an axis without one); none when the window fits as it is.
std::optional<FitResize> fit_resize(Rect work_area, Size inner, Size outer, Size configured_minimum,
                                    double scale_factor);

// The outer position that centres a window of outer size `outer` in the work area; a window
// larger than the work area sits at its top left corner.
Point centred_position(Rect work_area, Size outer);

}  // namespace pelnix::shell

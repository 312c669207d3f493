/*
 * Turns a window's monitor, inner size, outer size and position into a fit plan, then sends that
 * plan to the window. Window and screen sizes are in physical pixels while margins and limits are
 * logical, so the maths divides by the scale first and multiplies back for the target. fit_window
 * gathers its measurements before the first change, so a failed query leaves the window untouched.
 */
#include "desktop/toolkit/window_fit.h"

#include <algorithm>
#include <cmath>

namespace tavrin::toolkit {
namespace {

// Comparing first keeps the unsigned subtraction from wrapping: 1300 less 1400 with floor 0 gives
// 0.
std::uint32_t sub_at_least(std::uint32_t a, std::uint32_t b, std::uint32_t floor) {
  return a > b ? std::max(a - b, floor) : floor;
}

std::uint32_t to_physical(double logical, double scale) {
  double v = std::round(logical * scale);  // halves away from zero
  // Casting a double outside the target type's range is undefined, so the clamp comes first.
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

std::int32_t centred(std::int32_t origin, std::uint32_t area, std::uint64_t used) {
  // Signed 64-bit maths keeps an oversized window from wrapping; its free space becomes 0 and it
  // starts at the origin.
  std::int64_t free =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(area) - static_cast<std::int64_t>(used));
  return static_cast<std::int32_t>(origin + free / 2);
}

}  // namespace

std::optional<FitPlan> plan_window_fit(const FitInput& in) {
  double s = in.monitor.scale_factor;
  if (!std::isfinite(s) || s <= 0) return std::nullopt;

  PhysicalSize frame{sub_at_least(in.outer.width, in.inner.width, 0),
                     sub_at_least(in.outer.height, in.inner.height, 0)};
  PhysicalSize avail{sub_at_least(in.monitor.work_area_size.width, frame.width, 1),
                     sub_at_least(in.monitor.work_area_size.height, frame.height, 1)};
  double lw = avail.width / s, lh = avail.height / s;
  // A tiny positive scale passes the earlier check, yet 1920 / 1e-310 overflows to infinity.
  if (lw == 0 || lh == 0 || std::isinf(lw) || std::isinf(lh)) return std::nullopt;

  double margin_x = std::clamp(lw * 0.04, 24.0, 48.0);
  double margin_y = std::clamp(lh * 0.08, 32.0, 72.0);
  double fitted_w = std::max(lw - margin_x, 1.0);
  double fitted_h = std::max(lh - margin_y, 1.0);

  FitPlan plan;
  plan.min_size = {std::min(fitted_w, 800.0), std::min(fitted_h, 520.0)};
  plan.max_size = avail;
  PhysicalSize target{to_physical(std::min(fitted_w, 1320.0), s),
                      to_physical(std::min(fitted_h, 860.0), s)};
  if (target != in.inner) plan.size = target;
  PhysicalPosition pos{centred(in.monitor.work_area_origin.x, in.monitor.work_area_size.width,
                               std::uint64_t{target.width} + frame.width),
                       centred(in.monitor.work_area_origin.y, in.monitor.work_area_size.height,
                               std::uint64_t{target.height} + frame.height)};
  if (pos != in.position) plan.position = pos;
  return plan;
}

void fit_window(desktop_shell::WindowHost& window) {
  std::optional<MonitorInfo> monitor = window.current_monitor();
  if (!monitor) monitor = window.primary_monitor();
  if (!monitor) return;
  auto inner = window.inner_size();
  auto outer = window.outer_size();
  auto pos = window.outer_position();
  if (!inner || !outer || !pos) return;
  auto plan = plan_window_fit({*monitor, *inner, *outer, *pos});
  if (!plan) return;
  (void)window.set_min_size(plan->min_size);
  (void)window.set_max_size(plan->max_size);
  if (plan->size) (void)window.set_inner_size(*plan->size);
  if (plan->position) (void)window.set_outer_position(*plan->position);
}

}  // namespace tavrin::toolkit

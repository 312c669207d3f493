#pragma once
// Fitting a hidden main window to its monitor's work area before it is first
// shown: a size that leaves a margin around the window (at most 1320 × 860
// logical), centred in the work area, with minimum and maximum sizes that
// keep it usable and on screen. The maths is a pure function so it can be
// tested without a display; fit_window applies it through a small window
// interface (the desktop's WindowHost) and ignores every failed change.

#include <cstdint>
#include <optional>

#include "desktop/desktop_shell/app.h"

namespace tavrin::toolkit {

using desktop_shell::LogicalSize;
using desktop_shell::MonitorInfo;
using desktop_shell::PhysicalPosition;
using desktop_shell::PhysicalSize;

struct FitInput {
  MonitorInfo monitor;
  PhysicalSize inner;         // content area
  PhysicalSize outer;         // with title bar and borders
  PhysicalPosition position;  // outer position
};

// The changes to send. size and position are empty when they equal the
// window's current ones.
struct FitPlan {
  LogicalSize min_size;
  PhysicalSize max_size;
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
};

// Empty when the scale is not finite and positive, or the logical work area
// comes out 0 or infinite: then nothing is changed.
std::optional<FitPlan> plan_window_fit(const FitInput& in);

// Current monitor, else the primary one; stops without change when neither
// is known or a size/position query fails. Each of the four changes is sent
// on its own.
void fit_window(desktop_shell::WindowHost& window);

}  // namespace tavrin::toolkit

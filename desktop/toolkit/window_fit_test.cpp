/*
 * Checks the fitting maths on worked cases, then checks which calls reach a window. The maths
 * cases compare the whole plan, where an empty size or position means that nothing is to be sent
 * for it. The call cases use a fake window whose queries return preset values and whose four
 * setters log a short name and report failure, so one run shows both the order of the changes and
 * that a failure does not stop the rest.
 */
#include "desktop/toolkit/window_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tavrin::toolkit {
namespace {

// In the retina case the frame is 56 high, so 1694 of 1750 pixels remain, 847 logical. The margin
// of 67.76 leaves 779.24, which is 1558 physical. The free height is 1750 - 1558 - 56 = 136, and
// half of it added to the origin 50 gives 118.
TEST(WindowFit, Plans) {
  struct Case {
    const char* name;
    FitInput in;
    LogicalSize min;
    PhysicalSize max;
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> position;
  } cases[] = {
      {"full hd with title bar",
       {{{0, 0}, {1920, 1080}, 1}, {1360, 860}, {1360, 888}, {280, 96}},
       {800, 520},
       {1920, 1052},
       PhysicalSize{1320, 860},
       PhysicalPosition{300, 96}},
      {"retina with origin offset",
       {{{0, 50}, {2880, 1750}, 2}, {2720, 1720}, {2720, 1776}, {80, 37}},
       {800, 520},
       {2880, 1694},
       PhysicalSize{2640, 1558},
       PhysicalPosition{120, 118}},
      {"small screen below the minimum",
       {{{0, 0}, {700, 500}, 1}, {1360, 860}, {1360, 888}, {0, 0}},
       {672, 434.24},
       {700, 472},
       PhysicalSize{672, 434},
       PhysicalPosition{14, 19}},
      {"already fitted sends no resize or move",
       {{{0, 0}, {1920, 1080}, 1}, {1320, 860}, {1320, 888}, {300, 96}},
       {800, 520},
       {1920, 1052},
       std::nullopt,
       std::nullopt},
      {"frame larger than outer counts as none",
       {{{0, 0}, {1920, 1080}, 1}, {1400, 900}, {1300, 800}, {0, 0}},
       {800, 520},
       {1920, 1080},
       PhysicalSize{1320, 860},
       PhysicalPosition{300, 110}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_window_fit(c.in);
    ASSERT_TRUE(plan);
    // The minimum is a computed double, such as 472 - 37.76 = 434.24, so it gets a tolerance; the
    // physical values are integers and must match exactly.
    EXPECT_NEAR(plan->min_size.width, c.min.width, 1e-9);
    EXPECT_NEAR(plan->min_size.height, c.min.height, 1e-9);
    EXPECT_EQ(plan->max_size, c.max);
    EXPECT_EQ(plan->size, c.size);
    EXPECT_EQ(plan->position, c.position);
  }
}

TEST(WindowFit, BadScaleChangesNothing) {
  // NaN <= 0 is false, so only the finiteness check catches it; the same check stops infinity.
  for (double s : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(plan_window_fit({{{0, 0}, {1920, 1080}, s}, {1360, 860}, {1360, 860}, {0, 0}}));
  }
}

// A window that records what fitting sends.
struct FakeWindow : desktop_shell::WindowHost {
  std::optional<MonitorInfo> current, primary;
  // These defaults mean a frame 28 high, and on a 1920 × 1080 monitor at scale 1 they differ from
  // the fitted size and position, so all four changes are due.
  std::optional<PhysicalSize> inner{PhysicalSize{1360, 860}}, outer{PhysicalSize{1360, 888}};
  std::optional<PhysicalPosition> pos{PhysicalPosition{0, 0}};
  std::vector<std::string> calls;

  bool has_main_window() override { return true; }
  std::optional<MonitorInfo> current_monitor() override { return current; }
  std::optional<MonitorInfo> primary_monitor() override { return primary; }
  std::optional<PhysicalSize> inner_size() override { return inner; }
  std::optional<PhysicalSize> outer_size() override { return outer; }
  std::optional<PhysicalPosition> outer_position() override { return pos; }
  bool set_min_size(LogicalSize) override {
    calls.push_back("min");
    return false;
  }
  bool set_max_size(PhysicalSize) override {
    calls.push_back("max");
    return false;
  }
  bool set_inner_size(PhysicalSize) override {
    calls.push_back("size");
    return false;
  }
  bool set_outer_position(PhysicalPosition) override {
    calls.push_back("move");
    return false;
  }
  bool show() override { return true; }
  bool focus() override { return true; }
  std::optional<std::filesystem::path> pick_folder(
      const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
  bool send_channel(const desktop_shell::ChannelRef&, std::string) override { return false; }
  void request_exit(int) override {}
};

TEST(WindowFit, FitWindowUsesPrimaryWhenCurrentIsUnknownAndIgnoresFailedChanges) {
  FakeWindow w;
  w.primary = MonitorInfo{{0, 0}, {1920, 1080}, 1};
  fit_window(w);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"min", "max", "size", "move"}));
}

TEST(WindowFit, FitWindowStopsWithoutMonitorOrSizes) {
  FakeWindow none;
  fit_window(none);
  EXPECT_TRUE(none.calls.empty());

  FakeWindow no_outer;
  no_outer.current = MonitorInfo{{0, 0}, {1920, 1080}, 1};
  // The monitor is known here, so the missing outer size alone must stop the fit.
  no_outer.outer.reset();
  fit_window(no_outer);
  EXPECT_TRUE(no_outer.calls.empty());

  FakeWindow zero_scale;
  // The queries succeed here; the empty plan for scale 0 stops the fit before the first setter.
  zero_scale.current = MonitorInfo{{0, 0}, {1920, 1080}, 0};
  fit_window(zero_scale);
  EXPECT_TRUE(zero_scale.calls.empty());
}

}  // namespace
}  // namespace tavrin::toolkit

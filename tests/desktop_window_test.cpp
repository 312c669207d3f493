// The real tavrin-desktop on a private Xvfb server, in a temp HOME: its
// window "Tavrin Agent 工具箱" appears fitted to the screen's work area and
// shows the interface's entry page; a second start ends with the "already
// running" message and status 101; closing the window ends the program with
// status 0.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_home.h"
#include "testing/x11_window.h"
#include "testing/xvfb.h"

namespace fs = std::filesystem;

namespace {

const char* kTitle = "Tavrin Agent 工具箱";

struct Proc {
  pid_t pid = -1;
  fs::path err;
  std::optional<int> exit_code;

  // The exit status once the process has ended, or -1 while it runs.
  int poll() {
    int status = 0;
    if (!exit_code && waitpid(pid, &status, WNOHANG) == pid) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code.value_or(-1);
  }
  // Waits for the process to end; its exit status, or -1.
  int wait() {
    (void)tavrin::testing::eventually("the program to end", [&] { return poll() >= 0; });
    return poll();
  }
  std::string stderr_text() const { return tavrin::testing::slurp(err); }
  ~Proc() {
    if (pid > 0 && !exit_code) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    home_.emplace();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    home_.reset();
  }

  std::unique_ptr<Proc> start(const std::string& name, bool with_display = true) {
    auto p = std::make_unique<Proc>();
    p->err = fs::path(home_->root()) / (name + ".stderr");
    std::string bin = std::string(TAVRIN_BIN_DIR) + "/tavrin-desktop";
    const auto env = home_->env();
    p->pid = fork();
    if (p->pid == 0) {
      for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
      if (!with_display) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
      }
      int fd = open(p->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return p;
  }

  // The mapped top-level window with the title, or 0.
  Window find_window() {
    XWindowAttributes attrs;
    return tavrin::testing::x11_find_window(display_, kTitle, &attrs);
  }

  Window wait_for_window() {
    Window w = 0;
    (void)tavrin::testing::eventually("the window", [&] {
      w = find_window();
      return w != 0;
    });
    return w;
  }

  unsigned long pixel(XImage* img, int x, int y) { return XGetPixel(img, x, y) & 0xffffff; }

  // Saves the window as a PPM picture beside the test binary.
  void save_screenshot(XImage* img, const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << img->width << " " << img->height << "\n255\n";
    for (int y = 0; y < img->height; ++y) {
      for (int x = 0; x < img->width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        out.write(rgb, 3);
      }
    }
  }

  tavrin::testing::Xvfb xvfb_{"1920x1080x24"};
  std::optional<tavrin::testing::TempHome> home_;
  Display* display_ = nullptr;
};

TEST_F(DesktopWindow, OpensFittedShowsEntryPageRefusesSecondStartAndClosesCleanly) {
  auto first = start("first");
  Window w = wait_for_window();
  ASSERT_NE(w, 0u) << first->stderr_text();

  // Without a window manager the frame equals the window, so the fitted
  // size is 1320 × 860 centred in 1920 × 1080.
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display_, w, &attrs));
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  EXPECT_EQ(attrs.width, 1320);
  EXPECT_EQ(attrs.height, 860);
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 110);

  // The entry page is painted: the dark sidebar beside the darker main pane,
  // read below the Agent cards.
  const unsigned long sidebar = 0x161a21, main_pane = 0x0f1115;
  XImage* img = nullptr;
  const auto painted = tavrin::testing::eventually("the entry page's colours", [&] {
    if (img) XDestroyImage(img);
    img = XGetImage(display_, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    return img && pixel(img, 120, 500) == sidebar && pixel(img, 1100, 830) == main_pane;
  });
  ASSERT_NE(img, nullptr);
  save_screenshot(img, fs::path(TAVRIN_BIN_DIR).parent_path() / "tests" / "desktop_window.ppm");
  EXPECT_TRUE(painted) << std::hex << "sidebar " << pixel(img, 120, 500) << " main "
                       << pixel(img, 1100, 830);
  XDestroyImage(img);

  auto second = start("second");
  EXPECT_EQ(second->wait(), 101);
  EXPECT_NE(
      second->stderr_text().find("Failed to setup app: error encountered during setup hook: "),
      std::string::npos)
      << second->stderr_text();
  EXPECT_NE(second->stderr_text().find("已在运行"), std::string::npos) << second->stderr_text();
  EXPECT_EQ(first->poll(), -1) << "the first instance must keep running";

  // Close the window the way a window manager does.
  tavrin::testing::x11_request_close(display_, w);
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

TEST_F(DesktopWindow, WithoutADisplayStartUpFailsWith101AndShowsNothing) {
  auto p = start("nodisplay", false);
  EXPECT_EQ(p->wait(), 101);
  EXPECT_EQ(p->stderr_text(), "Failed to setup app: cannot open display\n");
  EXPECT_EQ(find_window(), 0u);
}

}  // namespace

// The repaint against the window's own terminal: raw program output (with
// resizes) goes into xterm.js, the model's repaint of the same output into a
// fresh xterm.js of the final size, and the two screens must match cell by
// cell with every attribute, link and wrap flag, and in the cursor. Bytes
// written after the repaint must come out alike too (the pen it leaves).

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/terminal_state.h"

namespace tavrin::sessionhost {
namespace {

namespace json = base::json;

struct Step {
  std::string write;
  int cols = 0, rows = 0;  // a resize when cols > 0
};

struct Case {
  std::string name;
  int cols = 80, rows = 24;
  std::vector<Step> steps;
  std::string then{};  // written after the repaint, and after the output
};

Step resize(int cols, int rows) { return {"", cols, rows}; }

json::Value reference_case(int cols, int rows, const std::vector<Step>& steps) {
  json::Value c = json::Value::object();
  c["cols"] = cols;
  c["rows"] = rows;
  json::Value list = json::Value::array();
  for (const Step& s : steps) {
    json::Value step = json::Value::object();
    if (s.cols > 0) {
      step["resize"] = json::Value::array({s.cols, s.rows});
    } else {
      step["write"] = base::base64_encode(s.write);
    }
    list.push_back(std::move(step));
  }
  c["steps"] = std::move(list);
  return c;
}

// Screens of xterm.js for the cases, in order.
json::Value reference_screens(const json::Value& cases) {
  base::SpawnOptions o;
  o.argv = {TAVRIN_NODE, std::string(TAVRIN_SOURCE_DIR) + "/testing/xterm_reference.mjs",
            std::string(TAVRIN_SOURCE_DIR) + "/web_ui"};
  auto out = base::run(std::move(o),
                       base::Context::with_timeout(base::Context::background(),
                                                   std::chrono::seconds(120)),
                       64 << 20, json::marshal(cases));
  if (!out || out->status.code != 0) {
    ADD_FAILURE() << "xterm.js reference: " << (out ? out->err : out.error().message());
    return json::Value::array();
  }
  auto screens = json::decode_all(out->out);
  if (!screens || !screens->is_array()) {
    ADD_FAILURE() << "xterm.js reference answered " << out->out.substr(0, 200);
    return json::Value::array();
  }
  return *screens;
}

std::string repaint_of(const Case& c, int& cols, int& rows) {
  cols = c.cols;
  rows = c.rows;
  State s;
  s.screen = make_screen_model(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
  for (const Step& step : c.steps) {
    if (step.cols > 0) {
      cols = step.cols;
      rows = step.rows;
      s.screen->resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    } else {
      s.screen->feed(step.write);
    }
  }
  s.rows = static_cast<std::uint16_t>(rows);
  s.cols = static_cast<std::uint16_t>(cols);
  return terminal_bootstrap_safe(s);
}

// Runs every case through both roads and compares the screens.
void expect_same_as_the_window(const std::vector<Case>& cases) {
  json::Value inputs = json::Value::array();
  for (const Case& c : cases) {
    std::vector<Step> raw = c.steps;
    if (!c.then.empty()) raw.push_back({c.then});
    inputs.push_back(reference_case(c.cols, c.rows, raw));
    int cols = 0, rows = 0;
    std::string repaint = repaint_of(c, cols, rows);
    std::vector<Step> painted = {{repaint}};
    if (!c.then.empty()) painted.push_back({c.then});
    inputs.push_back(reference_case(cols, rows, painted));
  }
  json::Value screens = reference_screens(inputs);
  ASSERT_EQ(screens.size(), 2 * cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json::Value& want = screens[2 * i];
    const json::Value& got = screens[2 * i + 1];
    ASSERT_EQ(want["lines"].size(), got["lines"].size());
    for (std::size_t r = 0; r < want["lines"].size(); ++r) {
      EXPECT_EQ(got["lines"][r], want["lines"][r]) << "row " << r << " (from the repaint, then raw)";
      // Row 0's flag continues a row that scrolled away; no repaint draws it.
      if (r > 0) {
        EXPECT_EQ(got["wrapped"][r], want["wrapped"][r]) << "wrap flag of row " << r;
      }
    }
    EXPECT_EQ(got["cursor"], want["cursor"]);
    EXPECT_EQ(got["alt"], want["alt"]);
  }
}

const std::string kEsc = "\x1b";

// Every text attribute the model holds comes back; what it cannot hold goes
// whole, never as another attribute.
TEST(RepaintInTheWindow, TextAttributes) {
  const std::string st = kEsc + "\\";
  expect_same_as_the_window({
      {"faint", 40, 6, {{kEsc + "[2mhint" + kEsc + "[22m " + kEsc + "[1;2mboth" + kEsc +
                         "[22m plain " + kEsc + "[2;1mdim bold" + kEsc + "[1m still"}}},
      {"conceal", 40, 6, {{"pw: " + kEsc + "[8msecret" + kEsc + "[28m shown " + kEsc + "[8;31mx"}}},
      {"overline", 40, 6, {{kEsc + "[53mover" + kEsc + "[55m off " + kEsc + "[53;4mboth" + kEsc + "[m"}}},
      {"underline colours",
       60,
       6,
       {{kEsc + "[4;58;5;196mred" + kEsc + "[59;24m plain " + kEsc + "[4;58;2;1;2;3mrgb " + kEsc +
         "[4:3;58:2::10:200:30mitu" + kEsc + "[m " + kEsc + "[4;58:5:9mcolon" + kEsc +
         "[24m\r\n" + kEsc + "[4;58:2:5:6:7mthree" + kEsc + "[0m " + kEsc +
         "[4;38;5;9;58;5;10;1mafter" + kEsc + "[m " + kEsc + "[58;5mzero " + kEsc +
         "[58;5;300mcut" + kEsc + "[m"}}},
      {"underline styles",
       40,
       6,
       {{kEsc + "[4:4mdotted" + kEsc + "[4:5mdashed" + kEsc + "[4mone" + kEsc + "[4:4m" + kEsc +
         "[21mtwo" + kEsc + "[24m off"}}},
      {"malformed underline colour",
       40,
       6,
       {{kEsc + "[4;58;;5;9mA" + kEsc + "[m " + kEsc + "[58;3;1;2;3;5mB" + kEsc + "[m " + kEsc +
         "[58:3:1mC"}}},
      {"hyperlinks",
       30,
       6,
       {{kEsc + "]8;id=a;https://example.com/1" + st + "link" + kEsc + "]8;;" + st + " plain " +
         kEsc + "]8;;file:///tmp/f\x07" + kEsc + "[1mbold link" + kEsc +
         "[m stays after SGR 0 and wraps onto the next row" + kEsc + "]8;;\x07 end\r\n" + kEsc +
         "]8;;https://a/" + kEsc + "]8;;https://b/" + st + "b" + kEsc + "]8;;\x18x " + kEsc +
         "]8;;\x07\r\n" + kEsc + "]8;;http://\xe4\xb8\xad/" + st + "wide" + kEsc + "]8;;" + st}}},
      {"saved with the cursor",
       40,
       6,
       {{kEsc + "[2;53;58;5;20m" + kEsc + "]8;;https://s/" + st + kEsc + "7" + kEsc + "[m" +
         kEsc + "]8;;" + st + "plain " + kEsc + "8restored " + kEsc + "[m" + kEsc + "]8;;" + st +
         kEsc + "[?1049h" + kEsc + "[8mhidden" + kEsc + "[?1049lback"}}},
      {"the pen left set",
       40,
       4,
       {{"x" + kEsc + "[2;8;53;4:5;58;2;9;9;9m" + kEsc + "]8;id=z;https://pen/" + st}},
       "written after"},
      {"blank cells", 20, 4, {{kEsc + "[2;53;58;5;1;44m" + kEsc + "]8;;https://e/" + st + kEsc + "[K"}}},
  });
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An inline screen as Gemini CLI draws it: history with long lines that
// the terminal wraps, then an input box and a footer redrawn in place with
// relative cursor moves.
std::string inline_screen(int cols, const std::string& input) {
  std::string out;
  out += "\x1b[2K\r" + std::string(cols, '-') + "\r\n";
  out += "\x1b[2K\r> " + input + "\r\n";
  out += "\x1b[2K\r" + std::string(cols, '-') + "\r\n";
  out += "\x1b[2K\r\x1b[2m~/work  model  context 100%\x1b[22m";
  return out + "\x1b[2A\r\x1b[" + std::to_string(3 + input.size()) + "G";
}

std::string history(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "\x1b[1m" + std::to_string(i) + ":\x1b[m " +
           repeat("word" + std::to_string(i) + " ", 8 + (i * 7) % 30) + "\r\n";
  }
  return out;
}

// The host's screen after a width change is the one the window shows:
// soft-wrapped lines are rewrapped (scrollback too), the line the cursor is
// on is left to the program, and the program's redraw with relative moves
// lands where it does in the window.
TEST(RepaintInTheWindow, WidthChangesRewrap) {
  const std::string cjk = repeat("\xe4\xb8\xad", 30);
  const std::string esc = "\x1b";
  expect_same_as_the_window({
      {"inline screen narrowed and redrawn",
       100,
       24,
       {{history(12) + inline_screen(100, "hello")},
        resize(90, 24),
        {esc + "[1A\r" + esc + "[J" + inline_screen(90, "hello there")}}},
      {"narrowed, then widened again",
       100,
       24,
       {{history(12) + "$ "}, resize(60, 24), resize(100, 24), {"typed"}}},
      {"narrowed with a full scrollback", 80, 10, {{history(60) + "$ "}, resize(50, 10), {"x"}}},
      {"width and height at once",
       100,
       24,
       {{history(20) + "$ "}, resize(70, 30), resize(120, 20), {"done"}}},
      {"wide characters at the edge",
       41,
       12,
       {{"a" + cjk + "\r\n" + cjk + "\r\n$ "}, resize(30, 12), resize(53, 12), resize(20, 12)}},
      {"the cursor's own line is the program's",
       80,
       12,
       {{history(3) + repeat("long input ", 12)}, resize(50, 12), {"\b\b!"}}},
      {"coloured blanks at a line's end", 60, 8, {{history(2) + esc + "[44m" + esc + "[K" + esc + "[m" + repeat("z", 70) + "\r\n$ "}, resize(40, 8)}},
      {"narrowed behind the alternate screen",
       100,
       20,
       {{history(10) + "$ " + esc + "[?1049h" + esc + "[Hfull screen"},
        resize(70, 20),
        // (Where the saved cursor comes back to differs: the window keeps it
        // as a line of its buffer.)
        {esc + "[?1049l" + esc + "[19;3H"}}},
  });
}

// A lower window with text below the cursor (a status line, a menu a
// program drew under its prompt) loses the rows below the cursor first, as
// the window's terminal does; only then do top rows scroll away.
TEST(RepaintInTheWindow, HeightShrinksDropRowsBelowTheCursor) {
  const std::string esc = "\x1b";
  // The prompt, then two lines under it, and the cursor back on the prompt.
  const std::string below =
      history(16) + "$ \r\n\r\nstatus one\r\nstatus two" + esc + "[3A" + esc + "[3G";
  expect_same_as_the_window({
      {"fewer rows than lie below the cursor", 80, 24, {{below}, resize(80, 22), {"typed"}}},
      {"more rows than lie below the cursor", 80, 24, {{below}, resize(80, 12), {"typed"}}},
      {"shrunk twice, then grown",
       80,
       24,
       {{below}, resize(80, 21), resize(80, 15), resize(80, 24), {"typed"}}},
      {"text on the bottom row",
       60,
       10,
       {{history(3) + esc + "[10;1Hbottom" + esc + "[2;5H"}, resize(60, 6), {"x"}}},
  });
}

// Random lines, wide characters and colours through random resizes. (A wide
// character that a cut left at a row's end is one thing no repaint can draw:
// the window shows its left half there.)
TEST(RepaintInTheWindow, RandomWidthChanges) {
  std::mt19937 rng(47);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto text = [&](int lines) {
    std::string out;
    for (int l = 0; l < lines; ++l) {
      int n = pick(0, 260);
      for (int i = 0; i < n; ++i) {
        int k = pick(0, 40);
        if (k == 0) {
          out += "\xe4\xb8\xad";
        } else if (k == 1) {
          out += "\x1b[3" + std::to_string(pick(0, 7)) + "m";
        } else if (k == 2) {
          out += "\x1b[m";
        } else {
          out += static_cast<char>(k == 3 ? ' ' : 'a' + k % 26);
        }
      }
      out += l + 1 < lines || pick(0, 1) ? "\r\n" : "";
    }
    return out;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 30; ++i) {
    Case c{"random " + std::to_string(i), pick(20, 140), pick(5, 40), {}, ""};
    for (int step = 0; step < 4; ++step) {
      c.steps.push_back({text(pick(0, 30))});
      c.steps.push_back(resize(pick(20, 140), pick(5, 40)));
    }
    c.then = "\r\nend";
    cases.push_back(std::move(c));
  }
  expect_same_as_the_window(cases);
}

}  // namespace
}  // namespace tavrin::sessionhost

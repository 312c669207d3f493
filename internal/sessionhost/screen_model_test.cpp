// The screen model: the byte filter's rules, output that crashes or hangs
// the bare emulator library, wrap flags, zero sizes, and the repaint round
// trip (model -> repaint -> fresh model gives the same screen).

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/text.h"
#include "internal/sessionhost/screen_model.h"
#include "internal/sessionhost/screen_snapshot.h"
#include "internal/sessionhost/terminal_state.h"
#include "internal/sessionhost/unicode_width.h"
#include "internal/sessionhost/vt_filter.h"
#include "testing/files.h"

namespace tavrin::sessionhost {
namespace {

std::string read_testdata(const std::string& name) {
  return testing::slurp(std::string(TAVRIN_SOURCE_DIR) + "/internal/sessionhost/testdata/" + name);
}

// Records everything the filter hands on. The slices are joined in out, so most tests compare the
// whole stream and do not depend on where the filter cuts it; largest keeps the size of the
// biggest single slice for the one test that does.
struct CollectSink : VtFilter::Sink {
  std::string out;
  int clears = 0;
  std::size_t largest = 0;
  std::string runs;  // the bytes marked as plain text, each run followed by '|'
  // Run offsets count from the start of this slice, not of the stream, so each run has to be cut
  // out of b here. A stretch of text delivered in two slices would show up as two runs with a '|'
  // between them.
  void emit(std::string_view b, std::span<const TextRun> plain) override {
    for (const TextRun& r : plain) (runs += b.substr(r.offset, r.length)) += '|';
    out.append(b);
    largest = std::max(largest, b.size());
  }
  void clear_scrollback() override { ++clears; }
  std::vector<PenExtras> extras;  // each change, in order
  void pen_extras(const PenExtras& x) override { extras.push_back(x); }
};

// Feeds the whole input in one call to a new filter, so no case inherits modes or a pending
// sequence from another. The size matters to the expected bytes because it limits how far a repeat
// is expanded.
std::string filtered(std::string_view in, int rows = 24, int cols = 80) {
  CollectSink sink;
  VtFilter f(sink, rows, cols);
  f.feed(in);
  return sink.out;
}

TEST(VtFilter, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // String literals are broken after a hex escape when the next character is itself a hex digit.
  // C++ lets \x take as many digits as follow, so "\x07b" would be read as one escape instead of
  // BEL and then 'b'. Keep the breaks when adding cases.
  const Case cases[] = {
      {"plain text passes", "abc\r\n", "abc\r\n"},
      {"mode list split one per parameter", "\x1b[?1006;1000h", "\x1b[?1006h\x1b[?1000h"},
      {"ANSI modes split too", "\x1b[4;20l", "\x1b[4l\x1b[20l"},
      {"REP expanded from the previous char", "x\x1b[3b", "xxxx"},
      {"REP with nothing before is dropped", "\x1b[5b", ""},
      {"REP after a zero-width char is dropped", "\xe2\x80\x8b\x1b[5b", "\xe2\x80\x8b"},
      {"REP capped at the screen size", "y\x1b[999999b", std::string(1 + 2 * 3, 'y')},
      {"OSC swallowed (BEL)",
       "a\x1b]0;title\x07"
       "b",
       "ab"},
      {"DCS swallowed (ST)", "a\x1bP$qx\x1b\\b", "ab"},
      {"APC swallowed", "a\x1b_Gpayload\x1b\\b", "ab"},
      {"string ended by another escape", "\x1b]0;t\x1b[1mZ", "\x1b[1mZ"},
      {"DECRC followed by a clamping CSI",
       "\x1b"
       "8",
       "\x1b"
       "8\x1b[0n"},
      {"ESC then high byte keeps the escape pending",
       "\x1b\xaa"
       "8",
       "\x1b"
       "8\x1b[0n"},
      {"C1 as UTF-8 becomes U+FFFD", "\xc2\x9b", "\xef\xbf\xbd"},
      {"truncated UTF-8 then ASCII",
       "\xe4\xb8"
       "a",
       "\xef\xbf\xbd"
       "a"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"5-byte lead byte",
       "\xf8"
       "a",
       "\xef\xbf\xbd"
       "a"},
      {"huge numbers capped", "\x1b[99999999999999999999C", "\x1b[65535C"},
      {"16 separators in a non-SGR CSI dropped", "\x1b[" + std::string(16, ';') + "H!", "!"},
      {"ITU colour form normalised", "\x1b[38:2::1:2:3m", "\x1b[38:2:1:2:3m"},
      {"control inside CSI runs first", "\x1b[1\n;2H", "\n\x1b[1;2H"},
      {"CAN cancels a CSI", "\x1b[12\x18Z", "Z"},
      {"invalid CSI byte drops it and itself", "\x1b[1<mZ", "mZ"},
      {"NUL and DEL ignored",
       std::string("a\0b\x7f"
                   "c",
                   5),
       "abc"},
      {"charset switch out of UTF-8 dropped", "\x1b%@x", "x"},
      {"intermediate then [ opens a CSI",
       "\x1b("
       "[2J",
       "\x1b[2J"},
      {"intermediate then ] opens an OSC",
       "\x1b(]0;t\x07"
       "a",
       "a"},
      // The library keeps none of these; it would read 58;5;n's 5 as blink.
      {"faint, conceal, overline kept out", "\x1b[2m\x1b[8;53ma", "a"},
      {"normal intensity still ends bold", "\x1b[1;2;22m", "\x1b[1;22m"},
      {"underline colour kept out", "\x1b[4;58;5;196;1m\x1b[58;2;1;2;3;5m",
       "\x1b[4;1m\x1b[5m"},
      {"colon underline colour kept out", "\x1b[58:2::1:2:3;4:3;59m", "\x1b[4:3m"},
      {"unreadable underline colour drops the rest", "\x1b[1;58;;5;9m\x1b[58;3;5m", "\x1b[1m"},
  };
  // The 2 by 3 screen makes the repeat limit small enough to write down: 999999 is cut to 2 * 3 =
  // 6 copies, which with the 'y' already printed gives 7. A bigger repeat count in any other row
  // would need the same care.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filtered(c.in, 2, 3), c.want);
  }
}

TEST(VtFilter, LongSgrSplitsBetweenWholeAttributes) {
  // The cut comes after 16 numbers: six single attributes, three for 38;5;100, five for
  // 48;2;10;20;30, then 31 and 32. A cut inside one of the colours would leave its remaining
  // numbers to be read as attributes of their own.
  std::string in = "\x1b[1;3;4;5;7;9;38;5;100;48;2;10;20;30;31;32;33;34;35;36m";
  std::string out = filtered(in);
  EXPECT_EQ(out, "\x1b[1;3;4;5;7;9;38;5;100;48;2;10;20;30;31;32m\x1b[33;34;35;36m");
}

TEST(VtFilter, HoldsIncompleteSequencesAcrossFeeds) {
  CollectSink sink;
  VtFilter f(sink, 24, 80);
  // One byte per feed puts a boundary at every possible place, inside the CSI and inside the
  // three-byte box character alike. Only the joined output is compared, so the filter may choose
  // when to pass a sequence on.
  for (char c : std::string("\x1b[38;5;1mA\xe2\x94\x80")) f.feed(std::string_view(&c, 1));
  EXPECT_EQ(sink.out, "\x1b[38;5;1mA\xe2\x94\x80");
}

TEST(VtFilter, SlicesStayUnderFourKiB) {
  CollectSink sink;
  VtFilter f(sink, 500, 500);
  // The 500 by 500 screen has 250000 cells, so the screen-size limit on repeats does not come into
  // play and only the cap on numbers does: 200000 is read as 65535. The total is then 1 + 65535 +
  // 20000 bytes, far more than one slice may hold.
  f.feed("x\x1b[200000b" + std::string(20000, 'a'));
  EXPECT_LE(sink.largest, VtFilter::kMaxSlice);
  EXPECT_EQ(sink.out.size(), 1 + VtFilter::kMaxNumber + 20000u)
      << "the count is capped like every number";
}

TEST(VtFilter, TracksModes) {
  CollectSink sink;
  VtFilter f(sink, 24, 80);
  // Several modes are set in one list, and the mouse mode and its encoding are tracked apart: 1002
  // goes to one field, 1006 to the other. The 3J at the end changes no mode and is seen through
  // the sink's counter.
  f.feed("\x1b=\x1b[?1;2004;1002;1006;1004h\x1b[?7l\x1b[?6h\x1b[3;20r\x1b[3J");
  TrackedModes m = f.modes();
  EXPECT_TRUE(m.keypad_application);
  EXPECT_TRUE(m.cursor_keys_application);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_EQ(m.mouse_mode, 1002);
  EXPECT_EQ(m.mouse_encoding, 1006);
  EXPECT_TRUE(m.focus_events);
  EXPECT_FALSE(m.autowrap);
  EXPECT_TRUE(m.origin);
  // The region is stored with a zero-based top and an exclusive bottom: rows 3 to 20 as sent
  // become 2 and 20, so bottom minus top is the number of rows, 18.
  EXPECT_EQ(m.scroll_top, 2);
  EXPECT_EQ(m.scroll_bottom, 20);
  EXPECT_EQ(sink.clears, 1);
  f.feed("\x1b[4h");
  EXPECT_TRUE(f.modes().insert);
  // A soft reset follows the mode reset directly, so the checks below cover both. It ends insert,
  // application cursor keys and origin mode, while the mouse encoding outlives it.
  f.feed("\x1b[?1005l\x1b[!p");
  EXPECT_EQ(f.modes().mouse_encoding, 1006) << "resetting another encoding keeps this one";
  EXPECT_FALSE(f.modes().insert);
  EXPECT_FALSE(f.modes().cursor_keys_application);
  EXPECT_FALSE(f.modes().origin);
  f.feed(
      "\x1b"
      "c");
  // A full reset is compared with a default-constructed value as a whole, so every field that
  // takes part in the comparison must return to its initial value, including the mouse fields the
  // soft reset left alone.
  EXPECT_EQ(f.modes(), TrackedModes{});
}

TEST(VtFilter, MarksPlainTextRuns) {
  struct Case {
    const char* name;
    std::string in;
    std::string runs;
  };
  // After a restore, text is unmarked unless the filter can tell which character sets are in
  // effect. In the alternate screen case 'a' is unmarked, and so is 'b' although G0 was set to
  // ASCII again, because the shift state is still uncertain; only after the shift-in is 'c'
  // marked. In the case with the same sets nothing became uncertain, so setting G0 alone is enough
  // to mark 'b'. Marking too little only costs speed, marking too much draws wrong cells.
  const Case cases[] = {
      {"text between sequences", "abc\x1b[1mdef\r\nghi", "abc|def|ghi|"},
      {"sequence parameters are not text", "\x1b[38;5;100mx", "x|"},
      {"non-ASCII ends a run",
       "ab\xc3\xa9"
       "cd",
       "ab|cd|"},
      {"insert mode", "a\x1b[4hb\x1b[4lc", "a|c|"},
      {"insert mode in a mode list",
       "a\x1b[1;4hb\x1b"
       "c"
       "c",
       "a|c|"},
      {"graphics set in G0", "a\x1b(0b\x1b(Bc", "a|c|"},
      {"G1 shifted in and out",
       "\x1b)0a\x0e"
       "b\x0f"
       "c",
       "a|c|"},
      {"left/right margins", "a\x1b[?69hb\x1b[?69lc", "a|c|"},
      {"single shift until a reset",
       "a\x1bNb\x1b"
       "c"
       "c",
       "a|c|"},
      {"restore with other sets in effect",
       "\x1b"
       "7\x1b(0\x1b"
       "8a\x1b(B\x0f"
       "b",
       "b|"},
      {"restore with the same sets",
       "\x1b(0\x1b"
       "7\x1b(B\x1b(0\x1b"
       "8a\x1b(Bb",
       "b|"},
      {"restore with nothing saved",
       "\x1b"
       "8a\x1b(B\x0f"
       "b",
       "b|"},
      {"alternate screen save and restore",
       "\x1b[?1049h\x1b(0\x1b[?1049la\x1b(Bb\x0f"
       "c",
       "c|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectSink sink;
    VtFilter f(sink, 24, 80);
    f.feed(c.in);
    // Checks just the marks; the bytes passed on are the subject of the Rewrites test. An unmarked
    // letter is still emitted as usual.
    EXPECT_EQ(sink.runs, c.runs);
  }
}

TEST(UnicodeWidth, CurrentTable) {
  EXPECT_EQ(char_width('a'), 1);
  EXPECT_EQ(char_width(0x4e2d), 2);   // CJK
  EXPECT_EQ(char_width(0x1f9e0), 2);  // an emoji newer than the library's table
  EXPECT_EQ(char_width(0x301), 0);    // combining acute
  EXPECT_EQ(char_width(0x85), 1);     // never negative
}

// ---- The model ----

std::string repaint_of(std::unique_ptr<ScreenModel>& model, int rows, int cols) {
  // The repaint is made from a whole State, which owns its model, so the model is lent to a
  // temporary one. The caller's pointer is null until the move back below. The rows and columns
  // given must be the model's current size.
  State s;
  s.screen = std::move(model);
  s.rows = static_cast<std::uint16_t>(rows);
  s.cols = static_cast<std::uint16_t>(cols);
  std::string out = terminal_bootstrap_safe(s);
  // Hands the model back so that the caller can go on feeding it or take a snapshot;
  // expect_round_trip and the capture test use the same model again after this call.
  model = std::move(s.screen);
  return out;
}

// Paints the model into a new one of the same size and compares the two snapshots. The new model
// supplies the cleared terminal that formatted_state() asks for. On a mismatch same_screen()
// describes the difference in why, which becomes the failure message.
void expect_round_trip(std::unique_ptr<ScreenModel>& a, int rows, int cols) {
  std::string repaint = repaint_of(a, rows, cols);
  auto b = make_screen_model(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
  b->feed(repaint);
  std::string why;
  EXPECT_TRUE(snapshot_of(*a).same_screen(snapshot_of(*b), &why)) << why;
}

// Several lines are placed to hit an edge. On row 10 the 79 dashes leave one column, so the wide
// character moves to the next row; from row 15 the 200 '=' take 80 + 80 + 40 cells on three rows.
// On row 20 the wide character covers columns 7 and 8, and the 'z' is written over its left half.
// The end leaves modes, a hidden cursor and a coloured pen in force, so the repaint has to restore
// those as well as the cells.
const std::string kSyntheticMix =
    "\x1b[1mbold\x1b[0m \x1b[3mit\x1b[23m \x1b[4mu\x1b[21md\x1b[4:3mc\x1b[24m \x1b[5mbl\x1b[25m "
    "\x1b[7mrev\x1b[27m \x1b[9mst\x1b[29m \x1b[12mfont\x1b[10m\r\n"
    "\x1b[31mred\x1b[92mbright\x1b[38;5;200m256\x1b[38;2;1;2;3mrgb\x1b[48;5;17mbg\x1b[m\r\n"
    "\xe4\xb8\xad\xe6\x96\x87 wide, e\xcc\x81 combining, \xf0\x9f\xa7\xa0 emoji, "
    "\xe2\x9d\xa4\xef\xb8\x8f vs16\r\n"
    "\x1b[44m\x1b[K\x1b[m blue line erased with BCE\r\n"
    "\x1b[10;1H" +
    std::string(79, '-') +
    "\xe4\xb8\xad after a wide char at the edge\r\n"
    "\x1b[15;1H" +
    std::string(200, '=') +
    "\r\n"
    "\x1b[20;5Hab\xe4\xb8\xad\x1b[20;7Hz half-overwritten wide\r\n"
    "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[1;33;45m";

TEST(ScreenModel, RoundTripSynthetic) {
  auto m = make_screen_model(24, 80);
  m->feed(kSyntheticMix);
  expect_round_trip(m, 24, 80);
  auto snap = snapshot_of(*m);
  // The flag belongs to the row that continues, not to the one that was full. Counting from 0, the
  // wide character moved from row 9 to 10, and the long line runs from row 14 through 15 and 16.
  EXPECT_TRUE(snap.wrapped[10] && snap.wrapped[15] && snap.wrapped[16])
      << "the wide char and the long line wrapped";
  EXPECT_TRUE(snap.cursor_hidden);
}

TEST(ScreenModel, RoundTripSyntheticExtras) {
  auto m = make_screen_model(24, 80);
  // All these modes are still on when the repaint is made: the alternate screen, insert, a region
  // from row 2 to 20 and no autowrap. Switched on before the rows are painted, they would disturb
  // the painting itself, so this guards the order in which the repaint sets them. The last SGR has
  // more numbers than the filter puts in one sequence.
  m->feed("\x1b[?1049h\x1b[?1000;1015h\x1b[?1004h\x1b[4h\x1b[2;20r\x1b[?7lpast the edge " +
          std::string(100, 'q') + "\x1b[5;5H\x1b[1;2;3;4;5;7;9;31;41;38;5;1;48;2;9;8;7;1;3;4mx");
  expect_round_trip(m, 24, 80);
  EXPECT_TRUE(m->alt_screen());
}

TEST(ScreenModel, RoundTripOriginModeWithoutTopMargin) {
  auto m = make_screen_model(24, 80);
  // With a region that starts on the first row, positions relative to the region and to the screen
  // are the same numbers. Only the lower limit at row 10 shows that origin mode and a region are
  // in effect, which makes this the easy case to miss.
  m->feed("\x1b[1;10r\x1b[?6h\x1b[5;3Hin region");
  expect_round_trip(m, 24, 80);
}

TEST(ScreenModel, RoundTripCaptures) {
  struct Case {
    const char* file;
    int rows, cols;
  };
  const Case cases[] = {
      {"vim_split.bin", 40, 120}, {"top.bin", 40, 120}, {"less.bin", 40, 120},
      {"ls.bin", 40, 120},        {"wrap.bin", 24, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string data = read_testdata(c.file);
    // An empty capture would pass every check below without testing anything.
    ASSERT_FALSE(data.empty());
    auto whole =
        make_screen_model(static_cast<std::uint16_t>(c.rows), static_cast<std::uint16_t>(c.cols));
    whole->feed(data);
    expect_round_trip(whole, c.rows, c.cols);
    // The same stream in small random reads renders the same repaint.
    auto pieces =
        make_screen_model(static_cast<std::uint16_t>(c.rows), static_cast<std::uint16_t>(c.cols));
    // A fixed seed makes the cuts the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < data.size();) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(1, 64)(rng);
      // Near the end n may reach past the data. substr() shortens the piece to what is left, and i
      // then ends the loop by being at or beyond the size.
      pieces->feed(std::string_view(data).substr(i, n));
      i += n;
    }
    // Compares the repaints byte for byte, which is stricter than comparing screens: where the
    // reads were cut must leave no trace at all, even in how the same screen is written.
    EXPECT_EQ(repaint_of(whole, c.rows, c.cols), repaint_of(pieces, c.rows, c.cols));
  }
}

TEST(ScreenModel, WrapFlags) {
  struct Case {
    const char* name;
    std::string in;
    int row;
    bool wrapped;
  };
  // The flag is set by text running on, not by a row being full. 85 letters put 80 on row 0 and 5
  // on row 1, which is flagged; exactly 80 letters followed by CR LF reach row 1 by a line feed,
  // so it is not. On the bottom row the overflow scrolls the screen by one, and the continuation
  // is again row 23. In the last case 78 letters and a wide character fill all 80 columns, and the
  // wrap still has to happen after an SGR in between.
  const Case cases[] = {
      {"soft wrap", std::string(85, 'a'), 1, true},
      {"full line then CRLF", std::string(80, 'a') + "\r\nb", 1, false},
      {"wide char at the edge", std::string(79, 'a') + "\xe4\xb8\xad", 1, true},
      {"erase clears the flag", std::string(85, 'a') + "\x1b[2;1H\x1b[2K", 1, false},
      {"wrap at the bottom row scrolls the flag", "\x1b[24;1H" + std::string(85, 'a'), 23, true},
      {"text after a wide char that filled the row",
       std::string(78, 'a') + "\xe4\xb8\xad\x1b[m"
                              "b",
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make_screen_model(24, 80);
    m->feed(c.in);
    EXPECT_EQ(snapshot_of(*m).wrapped[static_cast<std::size_t>(c.row)], c.wrapped);
    expect_round_trip(m, 24, 80);
  }
}

// Output and resizes that crash, hang or corrupt the bare library. Each must
// leave a working model (run under ASan; a hang fails by time-out).
TEST(ScreenModel, SurvivesLibraryTriggers) {
  // A step resizes first and feeds its bytes afterwards, so {"x", 0, 0} prints the 'x' on a screen
  // of no size. The default is -1 because zero is a real size to be tested.
  struct Step {
    std::string bytes;
    int rows = -1, cols = -1;  // a resize when set
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The shrinking cases each leave a remembered position outside the new screen: a region of rows
  // 10 to 20 on 5 rows, a left margin at column 30 on 10 columns, a saved cursor at row 20, column
  // 70 on a 5 by 10 screen. The output after the resize then uses that position, since a stale one
  // does harm only when something is drawn or scrolled with it.
  const Case cases[] = {
      {"16 separators",
       {{"\x1b[" + std::string(16, ';') + "m"}, {"\x1b[" + std::string(40, ';') + "H"}}},
      {"CSI opened after an intermediate",
       {{"\x1b([" + std::string(20, ':')}, {"\x1b(]0;t\x07\x1b#P$qx\x1b\\"}}},
      {"REP with no glyph", {{"\x1b[5b"}}},
      {"REP after zero-width", {{"\xe2\x80\x8b\x1b[5b\xcc\x81\x1b[9b"}}},
      {"zero size then erases",
       {{"x", 0, 0}, {"\x1b[K\x1b[X\x1b[2J\x1b#6\x1bH"}, {"y", 0, 80}, {"\x1b[K"}}},
      {"wide char on one column", {{"", 24, 1}, {"\xe4\xb8\xad\xe4\xb8\xad"}}},
      {"shrink with text below the cursor",
       {{"\x1b[25;1Hbottom\x1b[1;1H", 25, 80}, {"", 20, 80}, {"after"}}},
      {"margins then shrink", {{"\x1b[10;20r\x1b[18;1H", 24, 80}, {"", 5, 80}, {"\n\n\n\nx"}}},
      {"left margin then shrink", {{"\x1b[?69h\x1b[30;60s", 24, 80}, {"", 24, 10}, {"abc\n"}}},
      {"DECRC after shrink",
       {{"\x1b[20;70H\x1b"
         "7",
         24, 80},
        {"", 5, 10},
        {"\x1b"
         "8xyz"}}},
      {"DECSC via 1049 then shrink",
       {{"\x1b[22;70H\x1b[?1049h", 24, 80},
        {"", 5, 10},
        {"\x1b[?1049l\x1b"
         "8q"}}},
      {"partial UTF-8 then ASCII",
       {{"\xe4\xb8"},
        {"abc"},
        {"\xf8\xfc\xfd"
         "d"}}},
      {"C1 characters",
       {{"\x1b[4h\xc2\x80\xc2\x9f\xc2\x85\x1b[1;1H\xc2\x9b"
         "3D"}}},
      {"unknown DECRQSS", {{"\x1bP$qx\x1b\\\x1bP$q\"p\x1b\\"}}},
      {"one huge write", {{std::string(3 << 20, 'z')}}},
      {"numbers beyond long",
       {{"\x1b[" + std::string(40, '9') + ";" + std::string(40, '9') + "H"}}},
      {"SOS PM APC printed as text", {{"\x1bXsos\x1b\\\x1b^pm\x1b\\\x1b_apc\x1b\\"}}},
      {"largest size", {{"x", 65535, 65535}, {"\x1b[65535;65535Hy\x1b[65535b"}, {"", 65535, 1}}},
      {"grow pops wide rows",
       {{std::string(2000, 'w') + "\xe4\xb8\xad\r\n", 24, 41},
        {"", 10, 41},
        {"", 40, 3},
        {"", 40, 120}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make_screen_model(24, 80);
    for (const auto& s : c.steps) {
      if (s.rows >= 0)
        m->resize(static_cast<std::uint16_t>(s.rows), static_cast<std::uint16_t>(s.cols));
      m->feed(s.bytes);
    }
    // Whatever size the last step left, the model must come back to a normal one and still follow
    // output. Homing the cursor and printing a known word shows that it is working and not merely
    // that it did not crash.
    m->resize(24, 80);
    m->feed("\x1b[Hok");
    State st;
    st.screen = std::move(m);
    st.rows = 24;
    st.cols = 80;
    std::string repaint = terminal_bootstrap_safe(st);
    EXPECT_TRUE(st.screen_ok);
    EXPECT_NE(repaint.find("ok"), std::string::npos);
    CursorPos cur = st.screen->cursor();
    EXPECT_GE(cur.row, 0);
    EXPECT_GE(cur.col, 0);
  }
}

TEST(ScreenModel, CombiningMarkWithNothingToJoinIsDropped) {
  auto m = make_screen_model(24, 80);
  // The cursor now stands on the 'b', but no character was printed there since the move. The mark
  // must join neither the 'a' before it nor the 'b' under it, and having no width it must leave
  // the cursor at column 1.
  m->feed("abc\x1b[1;2H\xcc\x81");  // the cursor moved away from the last character
  auto s = snapshot_of(*m);
  EXPECT_EQ(s.text[0], "abc");
  EXPECT_EQ(s.cursor.col, 1);
  // Now the mark directly follows a printed character. The 'B' replaces the 'b' and takes the
  // mark, and the 'c' beside it stays.
  m->feed("B\xcc\x81");
  EXPECT_EQ(snapshot_of(*m).text[0],
            "aB\xcc\x81"
            "c");
  expect_round_trip(m, 24, 80);
}

// What the model cannot hold goes whole: a link too long or with control
// characters ends the open one; links past the style table are not held;
// none turns into another attribute or another link.
TEST(ScreenModel, HyperlinksThatCannotBeHeld) {
  const std::string st = "\x1b\\";
  auto m = make_screen_model(24, 80);
  // Four letters, four links: 'a' has a normal one, 'b' one of more than 5000 bytes, 'c' the first
  // one again, and 'd' one with U+0085 in its address. 'b' and 'd' must come out with no link;
  // keeping the previous link on 'b' would send the user to the wrong place.
  m->feed("\x1b]8;;https://a/" + st + "a\x1b]8;;https://" + std::string(5000, 'x') + st + "b" +
          "\x1b]8;;https://a/" + st + "c\x1b]8;;http://\xc2\x85/" + st + "d\x1b]8;;" + st);
  auto row = snapshot_of(*m).lines[0];
  // Returns the description of cell i, the text between two bars of the snapshot line. For i = 1
  // the loop steps past two bars and the result runs up to the third. It relies on no earlier cell
  // containing a '|' itself.
  auto cell = [&](int i) {
    std::size_t at = 0;
    for (int k = 0; k <= i; ++k) at = row.find('|', at) + 1;
    return row.substr(at, row.find('|', at) - at);
  };
  EXPECT_NE(cell(0).find("link(;https://a/)"), std::string::npos) << cell(0);
  EXPECT_EQ(cell(1).find("link"), std::string::npos) << cell(1);
  EXPECT_NE(cell(2).find("link(;https://a/)"), std::string::npos) << cell(2);
  EXPECT_EQ(cell(3).find("link"), std::string::npos) << cell(3);
  expect_round_trip(m, 24, 80);

  // 300 links at once: the style table holds 255; the rest are drawn
  // without a link. Once the screen is cleared their entries come back.
  auto many = make_screen_model(24, 80);
  for (int i = 0; i < 300; ++i) many->feed("\x1b]8;;u" + std::to_string(i) + st + "x");
  many->feed("\x1b]8;;" + st);
  auto s = snapshot_of(*many);
  std::string all;
  for (const auto& l : s.lines) all += l;
  // Links u0 to u254 fill the 255 entries, so u255 is the first one drawn without a link. The
  // check for u299 shows that later ones do not take over an entry still in use.
  EXPECT_NE(all.find("link(;u254)"), std::string::npos);
  EXPECT_EQ(all.find("link(;u255)"), std::string::npos);
  EXPECT_EQ(all.find("link(;u299)"), std::string::npos);
  expect_round_trip(many, 24, 80);
  // Erasing the screen removes the last cells that use the old entries, so the table has room and
  // the new link must be held. If entries were never reclaimed, this one would be refused like
  // u255.
  many->feed("\x1b[2J\x1b[H\x1b]8;;again" + st + "y\x1b]8;;" + st);
  EXPECT_NE(snapshot_of(*many).lines[0].find("link(;again)"), std::string::npos);

  // A link on every line, as a listing prints them: the lines on screen
  // keep theirs however many scrolled away.
  auto listing = make_screen_model(24, 80);
  for (int i = 0; i < 2000; ++i)
    listing->feed("\x1b]8;;file:///f" + std::to_string(i) + st + "f" + std::to_string(i) +
                  "\x1b]8;;" + st + "\r\n");
  s = snapshot_of(*listing);
  // Each of the 2000 lines ends in CR LF, so the cursor waits on an empty last row and the 23 rows
  // above it show f1977 to f1999. Far more than 255 links have passed by then, so entries of
  // scrolled lines must have been reused without touching those still shown.
  for (int r = 0; r < 23; ++r) {
    EXPECT_NE(s.lines[r].find("link(;file:///f" + std::to_string(1977 + r) + ")"),
              std::string::npos)
        << r;
  }
  expect_round_trip(listing, 24, 80);
}

TEST(ScreenModel, RoundTripTextAttributes) {
  auto m = make_screen_model(24, 80);
  // The attributes pile up from letter to letter until the first reset, so later cells carry
  // several at once. The link stays open over the line break, and the last SGR is followed by no
  // text: it can only be seen as the pen that the repaint leaves set.
  m->feed("\x1b[2mf\x1b[8mc\x1b[53mo\x1b[4:4md\x1b[4:5;58;5;9mu\x1b[58:2::1:2:3mr\x1b[m"
          "\x1b]8;id=1;https://l/\x1b\\link\x1b[1mbold\r\n\x1b[2;53;58;2;7;8;9m");
  expect_round_trip(m, 24, 80);
}

TEST(ScreenModel, ZeroSizeKeepsContent) {
  // The State's own rows and cols are not touched in this test. Both repaints are made with the
  // same values there, so the difference between them comes from the model's size alone.
  State st;
  st.screen = make_screen_model(24, 80);
  st.screen->feed("keep me");
  st.screen->resize(0, 80);
  st.screen->feed(" and more");  // still followed at the last real size
  EXPECT_EQ(terminal_bootstrap_safe(st).find("keep"), std::string::npos)
      << "a zero-size terminal draws no rows";
  // The other dimension is zero this time, straight after the first zero size. Content must last
  // through a series of such resizes, not just one.
  st.screen->resize(24, 0);
  st.screen->resize(24, 80);
  // A cell is written as its character, 'w' and its width, so this looks for a 'k' one column
  // wide.
  EXPECT_NE(snapshot_of(*st.screen).lines[0].find("|kw1"), std::string::npos);
  std::string repaint = terminal_bootstrap_safe(st);
  EXPECT_NE(repaint.find("keep me and more"), std::string::npos);
  EXPECT_TRUE(st.screen_ok);
}

TEST(ScreenModel, ScrollbackKeepsAThousandLinesAndClearsOnED3) {
  auto m = make_screen_model(24, 80);
  for (int i = 0; i < 1500; ++i) m->feed("line " + std::to_string(i) + "\r\n");
  auto s = snapshot_of(*m);
  ASSERT_EQ(s.scrollback.size(), kScrollbackLines);
  EXPECT_EQ(s.scrollback.front(), "line 477") << "the oldest lines went first";
  EXPECT_EQ(s.scrollback.back(), "line 1476");
  m->resize(40, 80);  // growing pulls rows back from the scrollback
  EXPECT_NE(snapshot_of(*m).lines[0].find("|1w1"), std::string::npos);
  m->feed("\x1b[3J");
  EXPECT_EQ(snapshot_of(*m).scrollback.size(), 0u);
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// Every line ends in CR LF, so the cursor is left on an empty row below the last one. A screen of
// 24 rows therefore shows 23 of the lines, which the counts in the tests below depend on.
void print_lines(ScreenModel& m, const std::string& prefix, int from, int to) {
  for (const auto& l : numbered(prefix, from, to)) m.feed(l + "\r\n");
}

// Scrollback then the visible rows, with the blank rows at the end cut.
std::vector<std::string> everything(const ScreenSnapshot& s) {
  // Joins both parts in reading order, so a line lost, doubled or moved at the border between them
  // breaks the comparison with numbered(). Blank rows between lines are kept and break it too;
  // only those at the end are ignored.
  std::vector<std::string> v = s.scrollback;
  v.insert(v.end(), s.text.begin(), s.text.end());
  while (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

TEST(ScreenModel, ScrollbackKeepsOrderAcrossResizes) {
  auto m = make_screen_model(24, 80);
  print_lines(*m, "line ", 0, 60);
  EXPECT_EQ(snapshot_of(*m).scrollback, numbered("line ", 0, 37));
  m->resize(10, 80);  // the cursor's row stays: 14 more rows scroll away
  auto s = snapshot_of(*m);
  EXPECT_EQ(s.scrollback, numbered("line ", 0, 51));
  EXPECT_EQ(everything(s), numbered("line ", 0, 60));
  EXPECT_EQ(s.cursor.row, 9);
  print_lines(*m, "line ", 60, 65);
  m->resize(30, 80);  // 20 lines come back, newest at the bottom
  s = snapshot_of(*m);
  EXPECT_EQ(s.scrollback, numbered("line ", 0, 36));
  EXPECT_EQ(s.text[0], "line 36");
  EXPECT_EQ(everything(s), numbered("line ", 0, 65));
  EXPECT_EQ(s.cursor.row, 29);
  // Each line is shorter than 40 columns, so neither width cuts or joins any of them; what is
  // tested is that a change of width alone keeps their order.
  m->resize(30, 40);
  m->resize(30, 100);
  print_lines(*m, "line ", 65, 100);
  EXPECT_EQ(everything(snapshot_of(*m)), numbered("line ", 0, 100));
}

TEST(ScreenModel, ScrollbackKeepsOrderAcrossResizesOnTheAlternateScreen) {
  auto m = make_screen_model(24, 80);
  print_lines(*m, "line ", 0, 40);
  const auto before = snapshot_of(*m).scrollback;
  ASSERT_EQ(before, numbered("line ", 0, 17));
  m->feed("\x1b[?1049h");
  print_lines(*m, "alt ", 0, 50);
  auto s = snapshot_of(*m);
  EXPECT_EQ(s.scrollback, before) << "the alternate screen keeps no scrollback";
  // The last row is the empty one the cursor stands on, so it is left out before comparing the 23
  // lines above it.
  EXPECT_EQ(std::vector<std::string>(s.text.begin(), s.text.end() - 1), numbered("alt ", 27, 50));

  m->resize(10, 80);
  s = snapshot_of(*m);
  EXPECT_EQ(s.text, numbered("alt ", 27, 37)) << "the alternate screen keeps its top rows";
  // Behind it, the primary screen's top rows went to the scrollback, as far
  // as its cursor on the last row (below its text) asks, as in the window.
  EXPECT_EQ(s.scrollback, numbered("line ", 0, 31));
  m->feed("\x1b[H\x1b[2J");
  print_lines(*m, "alt ", 100, 130);
  s = snapshot_of(*m);
  EXPECT_EQ(std::vector<std::string>(s.text.begin(), s.text.end() - 1), numbered("alt ", 121, 130));
  EXPECT_EQ(s.scrollback, numbered("line ", 0, 31));

  m->resize(24, 80);
  EXPECT_EQ(snapshot_of(*m).scrollback, numbered("line ", 0, 31))
      << "nothing comes back behind the alternate screen";
  print_lines(*m, "alt ", 200, 240);
  m->feed("\x1b[?1049l");
  s = snapshot_of(*m);
  EXPECT_FALSE(s.alt_screen);
  EXPECT_EQ(everything(s), numbered("line ", 0, 40));
  m->resize(40, 80);
  EXPECT_EQ(everything(snapshot_of(*m)), numbered("line ", 0, 40));
}

// The model draws runs of plain text itself; what it draws must be what
// the library would have drawn, in every state the library can be in.
TEST(ScreenModel, DrawsPlainTextAsTheLibraryDoes) {
  // Exactly half a row wide: two in a row fill all 80 columns and leave the cursor at the edge
  // with the wrap still to come, where drawing by runs is most likely to differ.
  const std::string line40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  const std::vector<std::string> pieces = {
      line40,
      line40 + line40,
      "short",
      "\r\n",
      "\n",
      "\r",
      "\t",
      "\b",
      "\x1b[A",
      "\x1b[5C",
      "\x1b[H",
      "\x1b[12;70H",
      "\x1b[24;75H",
      "\x1b[1;79H",
      "\x1b[1;80H",
      "\x1b[K",
      "\x1b[2J",
      "\x1b[3;20r",
      "\x1b[r",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b(0",
      "\x1b(B",
      "\x1b)0",
      "\x0e",
      "\x0f",
      "\x1b(A",
      "\x1bN",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[s",
      "\x1b[u",
      "\x1b[?69h",
      "\x1b[?69l",
      "\x1b[?69h\x1b[10;30s",
      "\x1b#6",
      "\x1b#3",
      "\x1b#5",
      "\x1b[1\"q",
      "\x1b[0\"q",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[1;31m",
      "\x1b[7;44m",
      "\x1b[m",
      "\xe4\xb8\xad",
      "\xcc\x81",
      "e\xcc\x81",
      "\x1b[2@",
      "\x1b[3P",
      "\x1b[L",
      "\x1b[M",
      "\x1b[?5h",
      "\x1b"
      "c",
      "\x1b[!p",
  };
  // Known hard sequences, used as the first iterations. In the first, 79 letters and the 'e' fill
  // the row, so the mark must find its base in the last cell of a run the model drew itself. In
  // the others the run ends at the edge, in the bottom row or beside new margins.
  const std::vector<std::string> fixed = {
      std::string(79, 'x') + "e\xcc\x81 a combining mark joins the run's last cell at the edge",
      std::string(300, 'y') + "\x1b[24;1H" + std::string(500, 'z'),
      std::string(90, 'w') + "\x1b[?69h\x1b[5;30s\r\n\xcc\x81",
      std::string(80, 'x') +
          "\x05\xcd\x93"
          "a mark with nothing to join wrapped the line",
      std::string(78, 'x') +
          "\xe4\xb8\xad"
          "wraps after a wide char in the last two columns",
  };
  // The generator gives the same numbers everywhere, but how a distribution maps them is left to
  // the standard library. An iteration number therefore names the same bytes only with the same
  // library; the quoted output in the message does not depend on it.
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 600; ++iter) {
    SCOPED_TRACE(iter);
    std::string fed;
    if (iter < static_cast<int>(fixed.size())) fed = fixed[static_cast<std::size_t>(iter)];
    // The fixed sequences are run as they are: a count of zero keeps the loop below from adding
    // random pieces to them.
    int n =
        iter < static_cast<int>(fixed.size()) ? 0 : std::uniform_int_distribution<int>(1, 120)(rng);
    for (int k = 0; k < n; ++k)
      fed += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    auto drawn = make_screen_model(24, 80);
    auto reference = make_screen_model_drawing_all_through_library(24, 80);
    // Everything goes in with one call, so neighbouring pieces of text can form long runs, and
    // both models get the same input cut in the same way.
    drawn->feed(fed);
    reference->feed(fed);
    std::string why;
    bool same = snapshot_of(*drawn).same_screen(snapshot_of(*reference), &why);
    EXPECT_TRUE(same) << why << "\n" << base::go_quote(fed);
    if (!same) break;
    // Equal snapshots are followed by a comparison of the repaint bytes, which also covers the
    // drawing state and modes that formatted_state() writes out.
    EXPECT_EQ(drawn->formatted_state(), reference->formatted_state());
  }
}

TEST(ScreenModel, RoundTripRandomOutput) {
  const std::vector<std::string> pieces = {
      "a",
      "b",
      "xyz ",
      "\xe4\xb8\xad",
      "\xf0\x9f\xa7\xa0",
      "e\xcc\x81",
      "\r",
      "\n",
      "\r\n",
      "\t",
      "\x1b[A",
      "\x1b[B",
      "\x1b[5C",
      "\x1b[3D",
      "\x1b[H",
      "\x1b[12;70H",
      "\x1b[24;80H",
      "\x1b[1;79H",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b[J",
      "\x1b[1J",
      "\x1b[3X",
      "\x1b[2@",
      "\x1b[2P",
      "\x1b[L",
      "\x1b[M",
      "\x1bM",
      "\x1b[S",
      "\x1b[T",
      "\x1b[m",
      "\x1b[1;31m",
      "\x1b[7m",
      "\x1b[4;44m",
      "\x1b[38;5;123m",
      "\x1b[48;2;1;2;3m",
      "\x1b[3;20r",
      "\x1b[r",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?25l",
      "\x1b[?25h",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?1h",
      "\x1b=",
      "\x1b>",
      "\x1b[?2004h",
      "\x1b[?1002h",
      "\x1b[?1006h",
      "\x1b[?1000l",
      std::string(90, 'w'),
      "\x1b[4h",
      "\x1b[4l",
      "\x1b(0",
      "\x1b(B",
      "0123456789abcdefghijklmnopqrstuvwxyz",
  };
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    auto m = make_screen_model(24, 80);
    std::string fed;
    int rows = 24, cols = 80;
    int n = std::uniform_int_distribution<int>(1, 200)(rng);
    for (int k = 0; k < n; ++k) {
      // The range goes three past the last valid index. Those three values stand for a resize,
      // which makes it about one step in twenty with the present list.
      std::size_t pick = std::uniform_int_distribution<std::size_t>(0, pieces.size() + 2)(rng);
      if (pick >= pieces.size()) {
        // The upper bound 5 below must follow the length of this table. The two-column size leaves
        // a wide character no spare room, and 24 by 79 moves the edge by just one column.
        static const int sizes[][2] = {{24, 80}, {10, 30}, {30, 100}, {0, 0}, {5, 2}, {24, 79}};
        const auto& sz = sizes[std::uniform_int_distribution<int>(0, 5)(rng)];
        // Output gathered so far belongs before the resize and has to be fed first; clearing it
        // keeps it from being fed again. As a result the text printed on failure holds only what
        // came after the last resize.
        m->feed(fed);
        fed.clear();
        m->resize(static_cast<std::uint16_t>(sz[0]), static_cast<std::uint16_t>(sz[1]));
        // A zero size is applied to the model but not remembered here, so rows and cols stay at
        // the last size that can be painted.
        if (sz[0] > 0) {
          rows = sz[0];
          cols = sz[1];
        }
        continue;
      }
      fed += pieces[pick];
    }
    m->feed(fed);
    // The last resize may have been to zero. Returning to the last real size gives the repaint a
    // screen to draw, and the fresh model is made with the same numbers.
    m->resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    std::string repaint = repaint_of(m, rows, cols);
    auto b = make_screen_model(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
    b->feed(repaint);
    std::string why;
    // Wrap flags after inserts, deletes and region scrolls can differ from
    // what a repaint can draw; WrapFlags covers the cases that matter.
    bool same = snapshot_of(*m).same_screen(snapshot_of(*b), &why, false);
    EXPECT_TRUE(same) << why << "\n" << base::go_quote(fed);
    if (!same) break;
  }
}

}  // namespace
}  // namespace tavrin::sessionhost

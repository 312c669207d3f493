// Retained output, query answers and the repaint of the shared state.

#include "internal/sessionhost/terminal_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "internal/base/files.h"

namespace tavrin::sessionhost {
namespace {

// A model that follows nothing and fails to render, to reach the fallback.
class FailingModel final : public ScreenModel {
 public:
  void feed(std::string_view) override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  // Zero-based row and column: a cursor report adds one to each, so this position reads as 5;10 in
  // an answer.
  CursorPos cursor() const override { return {4, 9}; }
  bool alt_screen() const override { return false; }
  bool cursor_hidden() const override { return false; }
  void reset_view() override {}
  // Throws when the state is rendered, while feed() succeeds quietly, so output can be recorded
  // normally and the failure first shows at the repaint.
  std::string formatted_state() override { throw std::runtime_error("render failed"); }
};

// The program's side of the terminal input: a pipe read back by the test.
struct InputPipe {
  // Declared before the writer, which holds the bare write descriptor: members are destroyed in
  // reverse order, so the writer goes before that descriptor closes.
  base::UniqueFd read_end, write_end;
  std::unique_ptr<PtyWriter> writer;
  InputPipe() {
    int fds[2];
    // Non-fatal because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // The write end stays open in this object, so a blocking read would hang on the emptied pipe
    // instead of ending the loop in written().
    fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    writer = std::make_unique<PtyWriter>(write_end.get());
    writer->start();
  }
  std::string written() {
    // Drain before reading: the read does not wait, so an answer still queued in the writer would
    // be missed.
    writer->drain();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// Gives the model and the state's own size fields the same dimensions.
State state_with_model(std::uint16_t rows = 24, std::uint16_t cols = 80) {
  State s;
  s.screen = make_screen_model(rows, cols);
  s.rows = rows;
  s.cols = cols;
  return s;
}

TEST(RetainedOutput, ChunksAndPositions) {
  State s = state_with_model();
  EXPECT_EQ(earliest_position(s), 0u);
  record_output(s, std::string(100, 'a'));
  record_output(s, std::string(200, 'b'));
  record_output(s, std::string(50, 'c'));
  // Fatal, because the checks below index three chunks.
  ASSERT_EQ(s.chunks.size(), 3u);
  EXPECT_EQ(s.chunks[0].start, 0u);
  EXPECT_EQ(s.chunks[1].start, 100u);
  EXPECT_EQ(s.chunks[2].start, 300u);
  EXPECT_EQ(s.cursor, 350u);

  struct Case {
    const char* name;
    std::uint64_t since;
    std::string want;
  };
  // The chunks cover 0-100, 100-300 and 300-350, ends exclusive. Position 290 therefore yields the
  // last 10 'b' bytes and all 50 'c' bytes, while 350 and anything past it yield nothing.
  const Case cases[] = {
      {"from the start", 0, std::string(100, 'a') + std::string(200, 'b') + std::string(50, 'c')},
      {"inside a chunk", 290, std::string(10, 'b') + std::string(50, 'c')},
      {"at a chunk boundary", 300, std::string(50, 'c')},
      {"at cursor", 350, ""},
      {"beyond cursor", 9999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_since(s, c.since), c.want);
  }
}

TEST(RetainedOutput, TrimsWholeChunksOldestFirst) {
  State s = state_with_model();
  std::uint64_t total = 0;
  for (int i = 0; i < 40; ++i) {
    // Sizes grow from 3000 to 6783 bytes, 195660 in total. That sum has to exceed kRetainedBytes,
    // or nothing is trimmed and the check for a non-zero earliest position fails.
    std::size_t n = 3000 + static_cast<std::size_t>(i) * 97;
    record_output(s, std::string(n, static_cast<char>('a' + i % 26)));
    total += n;
    EXPECT_LE(s.retained, kRetainedBytes);
    // Contiguous, and earliest always lies on a chunk boundary.
    for (std::size_t k = 1; k < s.chunks.size(); ++k)
      EXPECT_EQ(s.chunks[k].start, s.chunks[k - 1].start + s.chunks[k - 1].bytes.size());
  }
  EXPECT_EQ(s.cursor, total);
  EXPECT_EQ(earliest_position(s) + s.retained, s.cursor);
  EXPECT_GT(earliest_position(s), 0u);
  // A position older than the retained data is not an error; it gets whatever is still held.
  EXPECT_EQ(output_since(s, 0), output_since(s, earliest_position(s)));
  // One read larger than the whole allowance leaves nothing retained.
  record_output(s, std::string(kRetainedBytes + 1, 'z'));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(earliest_position(s), s.cursor);
}

TEST(RetainedOutput, LogsEveryByteAndHandsOverSubscribers) {
  char path[] = "/tmp/tavrin-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  State s = state_with_model();
  s.log_file.reset(fd);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd peer(sv[1]);
  s.subscribers.emplace_back(sv[0]);
  // The subscriber list is moved out to the caller, so the state is left with none and the second
  // record below hands over nobody, yet still reaches the log.
  auto taken = record_output(s, "one ");
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(s.subscribers.empty());
  record_output(s, "two");
  // The state still has the log open here, so the bytes must already be in the file when
  // record_output returns.
  auto logged = base::read_file(path, 1024);
  // Removed before the fatal check, so a failed read does not leave the temporary file behind.
  unlink(path);
  ASSERT_TRUE(logged);
  EXPECT_EQ(*logged, "one two");
}

TEST(QueryAnswers, AnswersWhileNobodyIsAttached) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string want;
    std::string tail;
  };
  const Case cases[] = {
      {"cursor position", {"\x1b[5;10H\x1b[6n"}, "\x1b[5;10R", ""},
      {"status report", {"\x1b[5n"}, "\x1b[0n", ""},
      {"device attributes at the end of a read", {"abc\x1b[c"}, "\x1b[?1;2c", ""},
      {"split across reads", {"\x1b[", "6n"}, "\x1b[1;1R", ""},
      {"split after the digit", {"x\x1b[5", "n"}, "\x1b[0n", ""},
      {"held tail", {"\x1b["}, "", "\x1b["},
      {"other parameters are not answered", {"\x1b[0c\x1b[?6n\x1b[>c"}, "", ""},
      {"several in one read", {"\x1b[5n\x1b[c"}, "\x1b[0n\x1b[?1;2c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputPipe in;
    State s = state_with_model();
    s.pty_writer = in.writer.get();
    for (const auto& r : c.reads) {
      // Recorded first so the model has applied the read before the query is answered:
      // "\x1b[5;10H" must move the cursor before "\x1b[6n" reports it.
      record_output(s, r);
      answer_terminal_queries(s, r);
    }
    EXPECT_EQ(in.written(), c.want);
    // An unfinished query prefix is kept for the next read; once completed and answered it must be
    // gone, or it would be matched again.
    EXPECT_EQ(s.query_tail, c.tail);
  }
}

TEST(QueryAnswers, SilentWhileAttachedAndTailDropped) {
  InputPipe in;
  State s = state_with_model();
  s.pty_writer = in.writer.get();
  answer_terminal_queries(s, "\x1b[");
  EXPECT_EQ(s.query_tail, "\x1b[");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd peer(sv[1]);
  s.subscribers.emplace_back(sv[0]);
  // "6n" would complete the held "\x1b[", but with a subscriber present neither it nor the two
  // whole queries get an answer, and the held prefix is discarded.
  answer_terminal_queries(s, "6n\x1b[5n\x1b[c");
  EXPECT_EQ(in.written(), "");
  EXPECT_EQ(s.query_tail, "");
}

TEST(Repaint, AlternateScreenWithHiddenCursor) {
  State s = state_with_model();
  record_output(s, "\x1b[?1049h\x1b[?25lfull screen");
  std::string r = terminal_bootstrap_safe(s);
  EXPECT_TRUE(r.starts_with("\x1b[?1049h\x1b[2J\x1b[H")) << r;
  // "full screen" is 11 characters written from column 1, leaving the cursor at column 12. Hiding
  // it comes last in the repaint.
  EXPECT_TRUE(r.ends_with("\x1b[1;12H\x1b[?25l")) << r;
  EXPECT_TRUE(s.screen_ok);
  record_output(s, "\x1b[?1049l\x1b[?25h");
  r = terminal_bootstrap_safe(s);
  EXPECT_TRUE(r.starts_with("\x1b[?1049l\x1b[2J\x1b[H")) << r;
  EXPECT_TRUE(r.ends_with("\x1b[?25h")) << r;
}

TEST(Repaint, FailureFallsBackToRawOutputForGood) {
  InputPipe in;
  State s;
  s.screen = std::make_unique<FailingModel>();
  s.pty_writer = in.writer.get();
  record_output(s, "first ");
  record_output(s, "second");
  // The exception stays inside the call, which returns a clear, a cursor home and the retained
  // bytes instead.
  EXPECT_EQ(terminal_bootstrap_safe(s), "\x1b[2J\x1b[Hfirst second");
  EXPECT_FALSE(s.screen_ok);
  EXPECT_EQ(terminal_raw_fallback(s), "\x1b[2J\x1b[Hfirst second");
  // The model's own cursor (4, 9) is no longer used.
  answer_terminal_queries(s, "\x1b[6n");
  EXPECT_EQ(in.written(), "\x1b[1;1R");
}

TEST(Repaint, ModelCursorAnswersQueries) {
  InputPipe in;
  State s;
  s.screen = std::make_unique<FailingModel>();
  s.pty_writer = in.writer.get();
  // Nothing has been rendered yet, so the model is still trusted and its cursor (4, 9) supplies
  // the answer.
  answer_terminal_queries(s, "\x1b[6n");
  EXPECT_EQ(in.written(), "\x1b[5;10R");
}

TEST(SharedStateLock, FailureUnderTheLockMakesItUnusable) {
  SharedState shared(state_with_model());
  // The temporary lock is released at the end of this statement, so the next lock() can acquire
  // it.
  ASSERT_TRUE(shared.lock().has_value());
  try {
    auto st = shared.lock();
    (*st)->cursor = 7;
    // Thrown while st is in scope, so the lock is released by stack unwinding after the cursor was
    // already changed; later lock() calls must then refuse the half-updated state.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.lock().has_value());
}

}  // namespace
}  // namespace tavrin::sessionhost

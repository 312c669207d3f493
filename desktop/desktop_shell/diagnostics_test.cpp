/*
 * Exercises the diagnostics code against real files in a temporary app: cleaning of fields, the
 * exact record text, recording from one and several threads, reading and acknowledging the queue,
 * and compaction. Most tests either write a queue file by hand and run a command on it, or record
 * events and read the files back. Expected sizes and counts are exact, so a change to the marker
 * text, the limits or the record layout shows up here.
 */
#include "desktop/desktop_shell/diagnostics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "desktop/desktop_shell/settings.h"
#include "testing/desktop/temp_app.h"
#include "internal/base/text.h"

namespace tavrin::desktop_shell {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempApp;
using testing::write_text;

// Each character takes three bytes in UTF-8, which lets a test tell a limit in characters from a
// limit in bytes.
std::string cjk(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "错";
  return s;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Builds n queue lines numbered from first, so queue_of(2, 1) is what remains of queue_of(3) after
// one acknowledgement.
std::string queue_of(int n, int first = 0) {
  std::string s;
  for (int i = first; i < first + n; ++i) s += R"({"n":)" + std::to_string(i) + "}\n";
  return s;
}

TEST(Diagnostics, FieldCleaning) {
  struct Case {
    const char* name;
    json event;
    std::size_t limit;
    std::string want;
  };
  // The last case would keep far fewer than 4000 characters if the limit were applied to bytes,
  // since its input is 15,000 bytes long.
  const Case cases[] = {
      {"string value", {{"k", "abc"}}, 128, "abc"},
      {"number value", {{"k", 5}}, 128, ""},
      {"null value", {{"k", nullptr}}, 128, ""},
      {"missing key", json::object(), 128, ""},
      {"event not an object", json("text"), 128, ""},
      {"crlf breaks", {{"k", "a\r\nb\n"}}, 128, "a\nb"},
      {"secret line",
       {{"k", "one\nAuthorization: Bearer xyz\nthree"}},
       128,
       "one\n[敏感字段已隐藏]\nthree"},
      {"cut by characters", {{"k", cjk(5000)}}, 4000, cjk(4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnostic_field(c.event, "k", c.limit), c.want);
  }
}

TEST(Diagnostics, RecordLayout) {
  // The event tries to set the timestamp and process id and adds a key the record does not have;
  // none of the three may reach the output. The numeric agentId must turn into empty text.
  const json event = {{"agentId", 7},           {"operation", "boot"}, {"errorMessage", "坏了\n"},
                      {"deviceId", "device-x"}, {"timestamp", 1},      {"processId", 2}};
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(diagnostic_record_line(event, 1700000000000),
            R"({"agentId":"","applicationVersion":"0.2.152","detail":"","errorClass":"",)"
            R"("errorMessage":"坏了","errorStage":"","operation":"boot","processId":)" +
                pid + R"(,"sessionId":"","timestamp":1700000000000,"traceId":""})");
  EXPECT_EQ(diagnostic_record_line(json("just text"), 5),
            R"({"agentId":"","applicationVersion":"0.2.152","detail":"","errorClass":"",)"
            R"("errorMessage":"","errorStage":"","operation":"","processId":)" +
                pid + R"(,"sessionId":"","timestamp":5,"traceId":""})");
}

TEST(Diagnostics, RecordingCommandsWriteTheirFile) {
  TempApp t;
  // One command per file: if either wrote to both files, the line counts below would be 2.
  ASSERT_TRUE(record_client_diagnostic(t.app(), {{"operation", "a"}}));
  ASSERT_TRUE(queue_client_diagnostic(t.app(), {{"operation", "b"}}));
  const auto log = read_text(t.logs() / kDiagnosticsLogFile);
  const auto queue = read_text(t.logs() / kDiagnosticsQueueFile);
  EXPECT_EQ(line_count(log), 1u);
  EXPECT_NE(log.find(R"("operation":"a")"), std::string::npos);
  EXPECT_EQ(line_count(queue), 1u);
  EXPECT_NE(queue.find(R"("operation":"b")"), std::string::npos);

  auto pending = diagnostics_pending(t.app());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["operation"], "b");
}

TEST(Diagnostics, NativeEventGoesToBothFilesWithTraceId) {
  TempApp t;
  record_native_diagnostic_context(t.app(), "codex", "", "daemon-ipc", "daemon_ipc_failed", "call",
                                   "后台任务服务未能就绪", "detail");
  for (auto file : {kDiagnosticsLogFile, kDiagnosticsQueueFile}) {
    SCOPED_TRACE(file);
    // Parsing the whole file as one JSON value also proves that exactly one record was written,
    // since a second line would make the parse throw.
    auto line = read_text(t.logs() / file);
    auto rec = json::parse(line);
    EXPECT_EQ(rec["agentId"], "codex");
    EXPECT_EQ(rec["errorClass"], "daemon_ipc_failed");
    EXPECT_TRUE(rec["traceId"].get<std::string>().starts_with("native-"));
  }
}

TEST(Diagnostics, ConcurrentRecordingsKeepWholeLines) {
  TempApp t;
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        // Even rounds write to both files and odd rounds only to the queue, so the two locks are
        // taken in both patterns at once. That gives 8 × 40 = 320 queue lines and half as many,
        // 160, in the log. The total stays well below the size cap, so compaction cannot remove
        // lines and upset the counts.
        if (j % 2 == 0) {
          record_native_diagnostic_context(t.app(), "a" + std::to_string(i), "", "op", "c", "s",
                                           std::string(500, 'm'), "d");
        } else {
          (void)queue_client_diagnostic(t.app(), {{"agentId", "q" + std::to_string(i)}});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto log = read_text(t.logs() / kDiagnosticsLogFile);
  const auto queue = read_text(t.logs() / kDiagnosticsQueueFile);
  EXPECT_EQ(line_count(log), static_cast<std::size_t>(kThreads * kEach / 2));
  EXPECT_EQ(line_count(queue), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> trace_ids;
  std::istringstream lines(queue);
  for (std::string line; std::getline(lines, line);) {
    auto rec = json::parse(line, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << line;
    // Only native events carry a trace id here; the client events leave it empty. A failed insert
    // would mean that two threads were given the same sequence value.
    if (rec["traceId"] != "") {
      EXPECT_TRUE(trace_ids.insert(rec["traceId"]).second);
    }
  }
  EXPECT_EQ(trace_ids.size(), static_cast<std::size_t>(kThreads * kEach / 2));
}

TEST(Diagnostics, TraceId) {
  // 4660 is 0x1234, which makes the pid part easy to recognise. The next two lines cover the wrap:
  // 65536 becomes 0000 and 65537 becomes 0001.
  EXPECT_EQ(native_trace_id(1'700'000'000'000, 4660, 1), "native-18bcfe56800-1234-0001");
  EXPECT_EQ(native_trace_id(1'700'000'000'000, 4660, 65536), "native-18bcfe56800-1234-0000");
  EXPECT_EQ(native_trace_id(0, 1, 65537), "native-0-1-0001");
}

TEST(Diagnostics, DisabledWritesNothing) {
  TempApp t;
  write_text(t.logs() / kDiagnosticsQueueFile, queue_of(3));
  ASSERT_TRUE(save_persistent_settings(t.app(), {false, "kitty"}));
  // With the directory gone, the check below proves that a recording which is switched off does
  // not even create it again.
  std::filesystem::remove_all(t.logs());

  EXPECT_TRUE(record_client_diagnostic(t.app(), {{"operation", "a"}}));
  EXPECT_TRUE(queue_client_diagnostic(t.app(), {{"operation", "a"}}));
  record_native_diagnostic_context(t.app(), "", "", "x", "y", "z", "m", "d");
  EXPECT_FALSE(std::filesystem::exists(t.logs()));

  // The queue is put back to show that reading and acknowledging differ while recording is off:
  // the read answers with an empty array, yet the acknowledgement still drops a line.
  write_text(t.logs() / kDiagnosticsQueueFile, queue_of(3));
  EXPECT_EQ(diagnostics_pending(t.app()).value(), json::array());
  ASSERT_TRUE(diagnostics_ack(t.app(), 1));
  EXPECT_EQ(read_text(t.logs() / kDiagnosticsQueueFile), queue_of(2, 1));
}

TEST(Diagnostics, SettingsCommands) {
  TempApp t;
  EXPECT_EQ(diagnostics_settings(t.app()).dump(), R"({"enabled":true})");
  // A second, unrelated setting is stored so that the check after the switch can show it survived.
  ASSERT_TRUE(save_persistent_settings(t.app(), {true, "kitty"}));
  EXPECT_EQ(set_diagnostics_enabled(t.app(), false).value().dump(), R"({"enabled":false})");
  EXPECT_EQ(load_persistent_settings(t.app()), (PersistentSettings{false, "kitty"}));
  EXPECT_EQ(diagnostics_settings(t.app()).dump(), R"({"enabled":false})");
}

TEST(Diagnostics, PendingReadsAtMost64Lines) {
  struct Case {
    const char* name;
    std::string queue;
    std::size_t want_count;
    int want_first;
  };
  // Fills exactly one batch with lines that do not parse, so the five good events behind them stay
  // out of reach of a single read.
  std::string bad64;
  for (int i = 0; i < 64; ++i) bad64 += "not json\n";
  // In the second case the marker and the cut line take two of the 64 places, leaving events 0 to
  // 61. In the last case the two blank lines take places but yield no events.
  const Case cases[] = {
      {"70 events", queue_of(70), 64, 0},
      {"marker and cut line first", std::string(kLogTruncatedMarker) + "ed\":1}\n" + queue_of(70),
       62, 0},
      {"first 64 do not parse", bad64 + queue_of(5), 0, 0},
      {"blank lines count", "\n  \n" + queue_of(3), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    write_text(t.logs() / kDiagnosticsQueueFile, c.queue);
    auto got = diagnostics_pending(t.app());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.want_count);
    if (c.want_count > 0) {
      EXPECT_EQ((*got)[0]["n"], c.want_first);
    }
  }
}

TEST(Diagnostics, PendingOfMissingOrBrokenQueue) {
  TempApp t;
  EXPECT_EQ(diagnostics_pending(t.app()).value(), json::array());
  // A lone 0x80 is not valid UTF-8, so the whole queue reads as missing. The acknowledgement must
  // then succeed and leave the bytes untouched.
  write_text(t.logs() / kDiagnosticsQueueFile, "\x80{\"n\":1}\n");
  EXPECT_EQ(diagnostics_pending(t.app()).value(), json::array());
  ASSERT_TRUE(diagnostics_ack(t.app(), 1));
  EXPECT_EQ(read_text(t.logs() / kDiagnosticsQueueFile), "\x80{\"n\":1}\n");
}

TEST(Diagnostics, Acknowledgement) {
  struct Case {
    const char* name;
    std::optional<std::string> queue;  // none: no file
    std::uint64_t count;
    std::optional<std::string> want;  // none: file gone
  };
  const std::string marker(kLogTruncatedMarker);
  // The last two cases guard the rewriting of blank lines: "a\n\n\n" holds three lines, and
  // dropping the first must leave two empty ones, "\n\n", and not an empty file.
  const Case cases[] = {
      {"count 0 touches nothing", "junk", 0, "junk"},
      {"drops the first lines", queue_of(5), 2, queue_of(3, 2)},
      {"more than there are deletes the file", queue_of(2), 3, std::nullopt},
      {"exactly all deletes the file", queue_of(2), 2, std::nullopt},
      {"marker counts as a line", marker + queue_of(2), 1, queue_of(2)},
      {"missing queue", std::nullopt, 4, std::nullopt},
      {"empty lines left behind stay lines", "a\n\n\nb\n", 1, "\n\nb\n"},
      {"only empty lines left behind", "a\n\n\n", 1, "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    const auto path = t.logs() / kDiagnosticsQueueFile;
    if (c.queue) write_text(path, *c.queue);
    ASSERT_TRUE(diagnostics_ack(t.app(), c.count));
    if (c.want) {
      EXPECT_EQ(read_text(path), *c.want);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(Diagnostics, Compaction) {
  struct Case {
    const char* name;
    std::string content;
    std::size_t want_size;
    bool marker;
  };
  // A file of 5 MiB + 1 whose cut falls inside a three-byte character: the
  // kept part starts at the next character.
  std::string mid_char(kDiagnosticsMaxBytes + 1 - kDiagnosticsKeepBytes - 1, 'a');
  // This character fills bytes 2,621,440 to 2,621,442, while the cut for this size falls at
  // 2,621,441, on its second byte.
  mid_char += "错";
  mid_char += std::string(kDiagnosticsMaxBytes + 1 - mid_char.size(), 'b');
  // The marker is 52 bytes, so the kept 2,621,440 bytes become 2,621,492. In the last case the two
  // remaining bytes of the split character are skipped as well. A file exactly at the cap must
  // stay as it is.
  const Case cases[] = {
      {"exactly the cap", std::string(kDiagnosticsMaxBytes, 'x'), kDiagnosticsMaxBytes, false},
      {"one byte over", std::string(kDiagnosticsMaxBytes + 1, 'x'), 2'621'492, true},
      {"cut inside a character", mid_char, 2'621'492 - 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempApp t;
    const auto path = t.root() / "file.jsonl";
    write_text(path, c.content);
    compact_log_file(path);
    auto got = read_text(path);
    EXPECT_EQ(got.size(), c.want_size);
    EXPECT_EQ(got.starts_with(kLogTruncatedMarker), c.marker);
    EXPECT_TRUE(base::is_valid_utf8(got));
  }
}

TEST(Diagnostics, UnresolvedLogDirectory) {
  AppDirs dirs;
  TempApp t;
  // The data directory is valid and only the log directory fails, so the settings can be looked up
  // and the error comes from the log path alone.
  dirs.data = t.data();
  dirs.log = base::error("HOME is not set");
  App app(std::move(dirs));
  EXPECT_EQ(record_client_diagnostic(app, json::object()).error().message(),
            "无法确定诊断日志目录：HOME is not set");
  EXPECT_EQ(diagnostics_pending(app).error().message(), "无法确定诊断日志目录：HOME is not set");
  EXPECT_EQ(open_log_directory(app).error().message(), "无法确定诊断日志目录：HOME is not set");
}

TEST(Diagnostics, LogDirectoryBlockedByFile) {
  TempApp t;
  // A plain file takes the directory's place, which makes creating the directory fail.
  write_text(t.logs(), "file");
  auto r = record_client_diagnostic(t.app(), json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("无法创建诊断日志目录：")) << r.error().message();
}

}  // namespace
}  // namespace tavrin::desktop_shell

#pragma once
// Waits in tests: for a condition that must come true, and for one that must
// stay false. Tests wait on what they expect to see, never for a fixed time,
// so that they pass on a loaded machine under the sanitizers and finish as
// soon as the condition holds.
//
// Every wait for something to happen has the same generous limit,
// kWaitLimit; it only costs time when the test fails. A failure names what
// was awaited. A wait for something NOT to happen has to look for a bounded
// time; stays_false_for() makes that span explicit at the call site.
//
// The condition is called on the waiting thread, first at once, then again
// after short pauses (growing to kPollPause), and once more at the limit.
// Both waits may run on any thread; the macros below report through gtest,
// which takes failures from any thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::testing {

// Long enough for a daemon to start under ASan on a busy 2-core machine,
// well short of ctest's timeout.
inline constexpr std::chrono::milliseconds kWaitLimit{60'000};
// The longest pause between two looks at a condition.
inline constexpr std::chrono::milliseconds kPollPause{25};

// "60 s", "250 ms": a span as failures name it.
inline std::string span_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Success as soon as `cond()` holds (anything that tests as bool: a bool, an
// optional, a pointer); failure "waited 60 s for <what>" when it still does
// not at `limit`. Keep the default limit; a longer one is for the rare wait
// that is known to take minutes.
template <class Cond>
::testing::AssertionResult eventually(std::string_view what, Cond&& cond,
                                      std::chrono::milliseconds limit = kWaitLimit) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (static_cast<bool>(cond())) return ::testing::AssertionSuccess();
    const auto now = clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<clock::duration>(pause, until - now));
    pause = std::min(pause * 2, kPollPause);
  }
  return ::testing::AssertionFailure() << "waited " << span_text(limit) << " for " << what;
}

// Success when `cond()` stays false for all of `span`; failure "<what>
// within N s" as soon as it holds. For checks that something does not
// happen: the span is how long the test is willing to look.
template <class Cond>
::testing::AssertionResult stays_false_for(std::chrono::milliseconds span, std::string_view what,
                                           Cond&& cond) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + span;
  for (;;) {
    if (static_cast<bool>(cond())) {
      return ::testing::AssertionFailure() << what << " within " << span_text(span);
    }
    const auto now = clock::now();
    if (now >= until) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::min<clock::duration>(kPollPause, until - now));
  }
}

}  // namespace tavrin::testing

// EXPECT_EVENTUALLY(cond) / ASSERT_EVENTUALLY(cond): wait with the default
// limit for the expression `cond`, re-evaluated each time; a failure quotes
// it. Stream more context after them as after EXPECT_TRUE.
#define TAVRIN_WAIT_CHECK_(result, on_failure)                        \
  switch (0)                                                          \
  case 0:                                                             \
  default:                                                            \
    if (const ::testing::AssertionResult tavrin_waited_ = (result)) { \
    } else                                                            \
      on_failure << tavrin_waited_.message()

#define TAVRIN_EVENTUALLY_(text, cond) \
  ::tavrin::testing::eventually(text, [&] { return static_cast<bool>(cond); })
#define EXPECT_EVENTUALLY(cond) TAVRIN_WAIT_CHECK_(TAVRIN_EVENTUALLY_(#cond, cond), ADD_FAILURE())
#define ASSERT_EVENTUALLY(cond) TAVRIN_WAIT_CHECK_(TAVRIN_EVENTUALLY_(#cond, cond), GTEST_FAIL())

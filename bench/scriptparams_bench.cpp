// Rendering of script parameters against the number of placeholders: 1,000
// to 16,000 work-directory placeholders inside one sh -c '...' (each is read
// as a place in the inner script too) and as bare words of one command,
// beside a reference that only copies the text with each placeholder
// replaced by a fixed word. Prints the medians, the time per 1,000
// placeholders (flat when rendering is linear) and the ratio to the
// reference. Then scripts of 10,000 to 100,000 nested $( with one
// placeholder at the innermost level or none: the time per 1,000 levels is
// flat when reading is linear in the depth, and a script with no
// placeholder costs no more than copying it.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "internal/scriptparams/params.h"

namespace sp = tavrin::scriptparams;
using tavrin::bench::Clock;
using tavrin::bench::median;
using tavrin::bench::ms_since;

namespace {

constexpr std::string_view kPlaceholder = "{{TAVRIN_WORK_DIR}}";

std::string inner_script(int n) {
  std::string s = "sh -c 'cd /tmp";
  for (int i = 0; i < n; ++i) {
    s += " && printf %s ";
    s += kPlaceholder;
  }
  return s + " >/dev/null'\n";
}

std::string bare_words(int n) {
  std::string s = "printf %s";
  for (int i = 0; i < n; ++i) {
    s += ' ';
    s += kPlaceholder;
  }
  return s + " >/dev/null\n";
}

std::string nested(int depth, bool placeholder) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "echo $(";
  s += "printf %s ";
  s += placeholder ? std::string(kPlaceholder) : std::string("/tmp");
  s.append(depth, ')');
  return s + "\n";
}

// The floor: one pass that copies the text and swaps each placeholder for
// a fixed reference.
std::string reference(const std::string& script) {
  std::string out;
  out.reserve(script.size() * 2);
  std::size_t from = 0;
  for (std::size_t at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, from)) {
    out.append(script, from, at - from);
    out += "\"${TAVRIN_PARAM_WORK_DIR}\"";
    from = at + kPlaceholder.size();
  }
  out.append(script, from);
  return out;
}

// One render of `script`, in ms; its output's size is added to `sink` so the
// work is not optimised away. Empty when the render fails (said on stderr).
std::optional<double> render_ms(const std::string& script, const sp::Values& values,
                                std::size_t& sink) {
  auto t = Clock::now();
  auto r = sp::Render(script, "shell", "startSession", values);
  const double ms = ms_since(t);
  if (!r) {
    std::fprintf(stderr, "render: %s\n", r.error().message().c_str());
    return std::nullopt;
  }
  sink += r->text.size();
  return ms;
}

}  // namespace

int main() {
  const sp::Values values = {{"TAVRIN_WORK_DIR", {"path", "/home/u/my project's", {}}}};
  std::printf("%-24s %8s %12s %14s %12s %8s\n", "placeholders", "count", "render ms", "ms per 1000",
              "reference ms", "ratio");
  for (const auto& [label, make] :
       {std::pair{"inside sh -c '...'", &inner_script}, std::pair{"bare words", &bare_words}}) {
    for (int n : {1000, 4000, 16000}) {
      const std::string script = make(n);
      std::vector<double> ours, ref;
      std::size_t sink = 0;
      for (int round = 0; round < 5; ++round) {
        auto ms = render_ms(script, values, sink);
        if (!ms) return 1;
        ours.push_back(*ms);
        auto t = Clock::now();
        sink += reference(script).size();
        ref.push_back(ms_since(t));
      }
      const double m = median(ours), b = median(ref);
      std::printf("%-24s %8d %12.2f %14.3f %12.3f %8.0f\n", label, n, m, m * 1000 / n, b,
                  b > 0 ? m / b : 0);
      std::fflush(stdout);
      if (sink == 0) std::fprintf(stderr, "warning: nothing rendered\n");
    }
  }
  std::printf("\n%-24s %8s %12s %14s\n", "nested $(", "depth", "render ms", "ms per 1000");
  for (bool placeholder : {true, false}) {
    for (int depth : {10000, 40000, 100000}) {
      const std::string script = nested(depth, placeholder);
      std::vector<double> ours;
      std::size_t sink = 0;
      for (int round = 0; round < 3; ++round) {
        auto ms = render_ms(script, values, sink);
        if (!ms) return 1;
        ours.push_back(*ms);
      }
      const double m = median(ours);
      std::printf("%-24s %8d %12.2f %14.3f\n", placeholder ? "one placeholder" : "no placeholder",
                  depth, m, m * 1000 / depth);
      std::fflush(stdout);
    }
  }
  return 0;
}

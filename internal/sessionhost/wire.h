#pragma once
// The words of the session host's request line, shared by the host and by
// the daemon that talks to it: "TAVRIN <token> [COMMAND [args]]\n". No
// command word, or an unknown one, is a live attach.

#include <string>
#include <string_view>

namespace tavrin::sessionhost::wire {

inline constexpr std::string_view kPrefix = "TAVRIN";
inline constexpr std::string_view kSnapshot = "SNAPSHOT";
inline constexpr std::string_view kPoll = "POLL";
inline constexpr std::string_view kStream = "STREAM";
inline constexpr std::string_view kInput = "INPUT";
inline constexpr std::string_view kResize = "RESIZE";
inline constexpr std::string_view kStop = "STOP";
// The lines submitted so far:
// {"count":N,"prompts":[{"at":ms,"last":ms,"text":"..."}]}.
inline constexpr std::string_view kPrompts = "PROMPTS";
// The Enters pressed after number <since>, as they come: a header line
// {"enters":N,"ok":true}, then one line each
// {"at":ms,"followed":bool,"n":N,"text":"..."}, for as long as the
// connection lasts.
inline constexpr std::string_view kEnters = "ENTERS";

// "TAVRIN <token> <command>[ <arg>]\n"; an empty command gives a live
// attach line.
inline std::string request_line(std::string_view token, std::string_view command,
                                std::string_view arg = {}) {
  std::string line(kPrefix);
  line += ' ';
  line += token;
  if (!command.empty()) {
    line += ' ';
    line += command;
  }
  if (!arg.empty()) {
    line += ' ';
    line += arg;
  }
  line += '\n';
  return line;
}

}  // namespace tavrin::sessionhost::wire

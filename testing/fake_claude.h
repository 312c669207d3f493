#pragma once
// A stand-in for Claude Code's store, for benchmarks and daemon tests that
// need many sessions: a shell program that reads lines from its terminal
// and writes what the real one writes of them into
// $HOME/.claude/projects/<folder's slug>/<id>.jsonl: each typed line as a
// user record stamped with the time, "/clear" to a new conversation (a new
// id), other slash commands nowhere. It starts in the conversation named by
// TAVRIN_NATIVE_SESSION_ID, as the real one given --session-id does, and
// writes its file only at its first prompt. Checked against the real one
// by the real-Agent tests of the same shapes (tests/real_agent_*).
//
// Header-only; the script needs sh, sed, date and /proc's uuid source.

#include <string>

namespace tavrin::testing {

inline std::string fake_claude_script() {
  return R"SH(#!/bin/sh
dir="$HOME/.claude/projects/$(printf %s "$PWD" | sed 's/[^A-Za-z0-9-]/-/g')"
id="$TAVRIN_NATIVE_SESSION_ID"
mkdir -p "$dir"
printf 'Claude Code v0 (stand-in) ready\n'
while IFS= read -r line; do
  case "$line" in
    /clear) id=$(cat /proc/sys/kernel/random/uuid) ;;
    /*|'') ;;
    *)
      text=$(printf %s "$line" | sed 's/\\/\\\\/g; s/"/\\"/g')
      printf '{"type":"user","message":{"role":"user","content":"%s"},"timestamp":"%s","cwd":"%s"}\n' \
        "$text" "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" "$PWD" >> "$dir/$id.jsonl"
      printf 'stored: %s\n' "$line"
      ;;
  esac
done
)SH";
}

}  // namespace tavrin::testing

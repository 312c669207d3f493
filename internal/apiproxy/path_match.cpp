/*
 * Matches a name against a shell pattern by cutting the pattern at its stars. path_match takes one
 * chunk at a time from scan_chunk and has match_chunk compare it with the front of the name; after
 * a star it retries the chunk at later positions up to the next "/". What a chunk leaves of the
 * name goes to the next one, so there is no recursion. A mismatch does not end the parsing: the
 * remaining pattern is still checked, so that a malformed one is told apart from a plain no.
 */
#include "internal/apiproxy/path_match.h"

#include "internal/base/text.h"

namespace tavrin::apiproxy {

namespace {

// One step of the pattern: whether stars came before it, the text up to the next star, and what
// follows. `rest` is empty or begins with that star. Both views point into the caller's pattern.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scan_chunk(std::string_view pattern) {
  Chunk c;
  // A run of stars means the same as one, so "a**b" is cut like "a*b".
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  // A star inside a class is an ordinary character: "a[*]b*c" gives the chunk "a[*]b" and the rest
  // "*c".
  bool inrange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // The escaped character is skipped so that "\*" does not end the chunk. A lone backslash at
      // the end stays in the chunk, where match_chunk reports it as bad.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One (possibly escaped) character of a class; false on a bad pattern.
bool get_esc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto d = base::decode_rune(chunk);
  // An invalid byte is a bad pattern, as is a class left unterminated.
  bool bad = d.value == 0xFFFD && d.width == 1;
  r = d.value;
  chunk.remove_prefix(d.width);
  // A class still needs its "]" after this character, so an empty remainder is bad. Callers rely
  // on this when they read chunk[0] right after a success.
  return !bad && !chunk.empty();
}

struct ChunkMatch {
  bool ok = false;
  bool bad = false;
  std::string_view rest;
};

// Matches the whole chunk against the front of `s` and returns what is left of `s`. After a
// mismatch `failed` stops all reading of `s`, but the loop runs on through the chunk to find
// syntax errors.
ChunkMatch match_chunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto d = base::decode_rune(s);
          r = d.value;
          s.remove_prefix(d.width);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after at least one range, so "[]" falls through to get_esc
          // and is bad.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!get_esc(chunk, lo)) return {false, true, {}};
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!get_esc(chunk, hi)) return {false, true, {}};
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // Fails when a plain class did not match or a negated one did.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::decode_rune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return {false, true, {}};
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          // Literals are compared byte by byte, so a multi-byte character takes several rounds;
          // "?" and classes take a whole character.
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return {false, false, {}};
  return {true, false, s};
}

}  // namespace

MatchResult path_match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scan_chunk(pattern);
    pattern = c.rest;
    // A star at the end takes all that is left, provided it holds no "/".
    if (c.star && c.chunk.empty()) {
      return name.find('/') == std::string_view::npos ? MatchResult::kMatch : MatchResult::kNoMatch;
    }
    ChunkMatch m = match_chunk(c.chunk, name);
    // The last chunk must use up the name; an earlier one may leave a remainder for the chunks
    // after it.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return MatchResult::kBadPattern;
    bool advanced = false;
    if (c.star) {
      // Lets the star take i + 1 bytes and tries again: for "*c" on "abc", "bc" fails and then "c"
      // matches. The star may not take a "/", so the loop stops there.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        ChunkMatch t = match_chunk(c.chunk, name.substr(i + 1));
        if (t.ok) {
          // For "*a" on "aba" a match that leaves "ba" is not enough; the search goes on to the
          // final "a".
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return MatchResult::kBadPattern;
      }
    }
    if (advanced) continue;
    // Before answering no, the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      // For "a*[" on "b" the chunk "a" already fails, yet "[" has to be reported as a bad pattern.
      // The empty name is enough, since match_chunk checks syntax without it.
      Chunk rest = scan_chunk(pattern);
      pattern = rest.rest;
      if (match_chunk(rest.chunk, "").bad) return MatchResult::kBadPattern;
    }
    return MatchResult::kNoMatch;
  }
  return name.empty() ? MatchResult::kMatch : MatchResult::kNoMatch;
}

}  // namespace tavrin::apiproxy

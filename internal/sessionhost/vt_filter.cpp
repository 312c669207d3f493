#include "internal/sessionhost/vt_filter.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/sessionhost/screen_grid.h"
#include "internal/sessionhost/unicode_width.h"

namespace tavrin::sessionhost {
namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr std::uint32_t kReplacement = 0xfffd;
// Room left in a slice after the element that crossed this mark.
constexpr std::size_t kFlushMark = VtFilter::kMaxSlice - 1024;
// The emulator keeps 16 CSI arguments; more separators overflow it.
constexpr std::size_t kMaxCsiParams = 16;
constexpr std::size_t kMaxHeldParams = 1024;
constexpr std::size_t kMaxIntermed = 15;
constexpr std::uint64_t kMaxRepeat = 1u << 20;

bool is_c0_control(unsigned char c) { return c < 0x20; }

}  // namespace

VtFilter::VtFilter(Sink& sink, int rows, int cols) : sink_(sink), rows_(rows), cols_(cols) {}

void VtFilter::set_size(int rows, int cols) {
  rows_ = rows;
  cols_ = cols;
}

void VtFilter::reset_scroll_region() {
  modes_.scroll_top = 0;
  modes_.scroll_bottom = -1;
}

void VtFilter::out(std::string_view s) { out_.append(s); }

void VtFilter::end_element() {
  if (out_.size() >= kFlushMark) flush();
}

void VtFilter::flush() {
  if (out_.empty()) return;
  sink_.emit(out_, runs_);
  out_.clear();
  runs_.clear();
}

bool VtFilter::plain_text() const {
  return !modes_.insert && !lr_margins_ && !single_shift_ && charsets_.gl < 4 &&
         charsets_.g[charsets_.gl] == 'B';
}

void VtFilter::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (st_ == St::kGround && need_ == 0) {
      // Runs of printable ASCII pass through whole.
      std::size_t room = kMaxSlice - std::min(out_.size(), kMaxSlice - 1);
      std::size_t j = i;
      while (j < bytes.size() && j - i < room && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
             static_cast<unsigned char>(bytes[j]) < 0x7f)
        ++j;
      if (j > i) {
        if (plain_text())
          runs_.push_back(
              {static_cast<std::uint32_t>(out_.size()), static_cast<std::uint32_t>(j - i)});
        out_.append(bytes.data() + i, j - i);
        last_char_ = static_cast<unsigned char>(bytes[j - 1]);
        i = j;
        end_element();
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(bytes[i++]);
    // Handled the same in every state, as the emulator's parser does.
    if (c == 0x00 || c == 0x7f) continue;
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB cancel any sequence
      flush_utf8_invalid();
      if (st_ == St::kString) end_string(false);
      st_ = St::kGround;
      continue;
    }
    if (c == kEsc) {
      if (st_ == St::kString) {
        end_string(true);  // ESC ends the string, whatever follows
        st_ = St::kStringEsc;
      } else {
        flush_utf8_invalid();
        st_ = St::kEsc;
        esc_intermed_.clear();
      }
      continue;
    }
    switch (st_) {
      case St::kGround:
        ground_byte(c);
        break;
      case St::kEsc:
        esc_byte(c);
        break;
      case St::kCsi:
        csi_byte(c);
        break;
      case St::kString:
        if (c == 0x07) {
          end_string(true);
          st_ = St::kGround;
        } else if (osc_ && !is_c0_control(c)) {
          if (osc_text_.size() <= kMaxLink + 2) osc_text_.push_back(static_cast<char>(c));
        }
        break;
      case St::kStringEsc:
        if (c == '\\') {
          st_ = St::kGround;
        } else if (!is_c0_control(c)) {
          // ESC and any other byte ends the string and begins an escape.
          st_ = St::kEsc;
          esc_intermed_.clear();
          esc_byte(c);
        }
        break;
    }
    end_element();
  }
  flush();
}

void VtFilter::flush_utf8_invalid() {
  if (need_ > 0) {
    need_ = 0;
    put_char(kReplacement);
  }
}

void VtFilter::put_char(std::uint32_t cp) {
  if (cp >= 0x80 && cp < 0xa0) cp = kReplacement;
  if (cp < 0x80) {
    out_.push_back(static_cast<char>(cp));
  } else {
    base::append_rune(out_, static_cast<char32_t>(cp));
  }
  last_char_ = char_width(cp) > 0 ? cp : 0;
}

void VtFilter::ground_byte(unsigned char c) {
  if (need_ > 0) {
    if (c >= lo_ && c <= hi_) {
      cp_ = (cp_ << 6) | (c & 0x3f);
      lo_ = 0x80;
      hi_ = 0xbf;
      if (--need_ == 0) put_char(cp_);
      return;
    }
    flush_utf8_invalid();
  }
  if (is_c0_control(c)) {
    if (c == 0x0e) charsets_.gl = 1;  // SO
    if (c == 0x0f) charsets_.gl = 0;  // SI
    out_.push_back(static_cast<char>(c));
    last_char_ = 0;
    return;
  }
  if (c < 0x80) {
    put_char(c);
    return;
  }
  lo_ = 0x80;
  hi_ = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    cp_ = c & 0x1f;
    need_ = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    cp_ = c & 0x0f;
    need_ = 2;
    if (c == 0xe0) lo_ = 0xa0;
    if (c == 0xed) hi_ = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    cp_ = c & 0x07;
    need_ = 3;
    if (c == 0xf0) lo_ = 0x90;
    if (c == 0xf4) hi_ = 0x8f;
  } else {
    put_char(kReplacement);
  }
}

void VtFilter::esc_byte(unsigned char c) {
  if (is_c0_control(c)) {
    // Executed at once by the emulator; the escape stays pending.
    if (c == 0x0e) charsets_.gl = 1;
    if (c == 0x0f) charsets_.gl = 0;
    out_.push_back(static_cast<char>(c));
    return;
  }
  if (c >= 0x20 && c <= 0x2f) {
    if (esc_intermed_.size() < kMaxIntermed) esc_intermed_.push_back(static_cast<char>(c));
    return;
  }
  if (c >= 0x80) return;  // ignored; the escape stays pending
  dispatch_esc(c);
}

void VtFilter::dispatch_esc(unsigned char c) {
  st_ = St::kGround;
  // The emulator opens a CSI, DCS or OSC on these bytes even after
  // intermediates ("ESC ( [" starts a CSI there), so the filter must too.
  if (c == '[') {
    start_csi();
    return;
  }
  if (c == 'P' || c == ']') {
    st_ = St::kString;
    osc_ = c == ']';
    osc_text_.clear();
    return;
  }
  if (esc_intermed_.empty()) {
    switch (c) {
      case 'X':  // SOS
      case '^':  // PM
      case '_':  // APC
        st_ = St::kString;
        return;
      case '7':
        saved_charsets_ = charsets_;
        saved_extras_ = extras_;
        break;
      case '8':
        // A saved cursor can lie outside a shrunk screen; any CSI clamps it.
        out("\x1b"
            "8\x1b[0n");
        track_charset_esc(c);
        last_char_ = 0;
        return;
      case 'c':
        hard_reset();
        out("\x1b"
            "c");
        last_char_ = 0;
        return;
      case '=':
        modes_.keypad_application = true;
        out("\x1b=");
        return;
      case '>':
        modes_.keypad_application = false;
        out("\x1b>");
        return;
      default:
        break;
    }
  } else if (esc_intermed_.front() == '%') {
    return;  // character set switches would take the emulator out of UTF-8
  }
  track_charset_esc(c);
  out("\x1b");
  out(esc_intermed_);
  out_.push_back(static_cast<char>(c));
  last_char_ = 0;
}

void VtFilter::start_csi() {
  st_ = St::kCsi;
  phase_ = CsiPhase::kLeader;
  leader_.clear();
  params_.clear();
  csi_intermed_.clear();
  params_overflow_ = false;
}

void VtFilter::csi_byte(unsigned char c) {
  if (is_c0_control(c)) {
    if (c == 0x0e) charsets_.gl = 1;
    if (c == 0x0f) charsets_.gl = 0;
    out_.push_back(static_cast<char>(c));
    return;
  }
  if (phase_ == CsiPhase::kLeader) {
    if (c >= 0x3c && c <= 0x3f) {
      if (leader_.size() < kMaxIntermed) leader_.push_back(static_cast<char>(c));
      return;
    }
    phase_ = CsiPhase::kArgs;
    params_.push_back(Param{});
  }
  if (phase_ == CsiPhase::kArgs) {
    if (c >= '0' && c <= '9') {
      Param& p = params_.back();
      std::uint32_t v = p.missing ? 0 : p.value;
      v = v * 10 + (c - '0');
      p.value = std::min(v, kMaxNumber);
      p.missing = false;
      return;
    }
    if (c == ':' || c == ';') {
      if (c == ':') params_.back().more = true;
      if (params_.size() >= kMaxHeldParams) {
        params_overflow_ = true;
        params_.back() = Param{};
      } else {
        params_.push_back(Param{});
      }
      return;
    }
    phase_ = CsiPhase::kIntermed;
  }
  if (c >= 0x20 && c <= 0x2f) {
    if (csi_intermed_.size() < kMaxIntermed) csi_intermed_.push_back(static_cast<char>(c));
    return;
  }
  st_ = St::kGround;
  if (c >= 0x40 && c <= 0x7e && !params_overflow_) dispatch_csi(c);
  // Anything else makes the sequence invalid; it is dropped whole.
}

std::string VtFilter::encode_csi(std::string_view leader, const std::vector<Param>& params,
                                 std::size_t from, std::size_t to, std::string_view intermed,
                                 unsigned char final) const {
  std::string s = "\x1b[";
  s += leader;
  for (std::size_t i = from; i < to; ++i) {
    if (!params[i].missing) s += std::to_string(params[i].value);
    if (i + 1 < to) s.push_back(params[i].more ? ':' : ';');
  }
  s += intermed;
  s.push_back(static_cast<char>(final));
  return s;
}

void VtFilter::dispatch_csi(unsigned char final) {
  const bool plain = leader_.empty() && csi_intermed_.empty();
  if (plain && final == 'b') {  // REP: never reaches the emulator
    if (last_char_ == 0) return;
    std::uint32_t n = params_[0].missing || params_[0].value == 0 ? 1 : params_[0].value;
    std::uint64_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(rows_, 1)) *
                                                    static_cast<std::uint64_t>(std::max(cols_, 1)),
                                                kMaxRepeat);
    std::uint64_t count = std::min<std::uint64_t>(n, cap);
    std::uint32_t ch = last_char_;
    for (std::uint64_t i = 0; i < count; ++i) {
      put_char(ch);
      end_element();
    }
    return;
  }
  if ((final == 'h' || final == 'l') && csi_intermed_.empty() &&
      (leader_.empty() || leader_ == "?")) {
    dispatch_mode(final);
    return;
  }
  if (plain && final == 'm') {
    dispatch_sgr();
    return;
  }
  if (params_.size() > kMaxCsiParams) return;
  if (plain && final == 'r') track_decstbm();
  if (plain && final == 's' && !lr_margins_) {  // SCOSC
    saved_charsets_ = charsets_;
    saved_extras_ = extras_;
  }
  if (plain && final == 'u') cursor_restored();                            // SCORC
  if (leader_.empty() && csi_intermed_ == "!" && final == 'p') {
    soft_reset();
    return;
  }
  out(encode_csi(leader_, params_, 0, params_.size(), csi_intermed_, final));
  if (plain && final == 'J' && !params_[0].missing && params_[0].value == 3) {
    flush();
    sink_.clear_scrollback();
  }
}

void VtFilter::dispatch_mode(unsigned char final) {
  // The emulator applies only the first parameter: one sequence each.
  const bool set = final == 'h';
  for (const Param& p : params_) {
    if (p.missing) continue;
    out("\x1b[");
    out(leader_);
    out(std::to_string(p.value));
    out_.push_back(static_cast<char>(final));
    if (leader_ == "?") track_private_mode(p.value, set);
    if (leader_.empty() && p.value == 4) modes_.insert = set;
    end_element();
  }
}

void VtFilter::track_private_mode(std::uint32_t mode, bool set) {
  switch (mode) {
    case 1:
      modes_.cursor_keys_application = set;
      break;
    case 6:
      modes_.origin = set;
      break;
    case 7:
      modes_.autowrap = set;
      break;
    case 66:
      modes_.keypad_application = set;
      break;
    case 69:
      lr_margins_ = set;
      break;
    case 1048:
    case 1049:
      if (set) {
        saved_charsets_ = charsets_;
        saved_extras_ = extras_;
      } else {
        cursor_restored();
      }
      break;
    case 1000:
    case 1002:
    case 1003:
      modes_.mouse_mode = set ? static_cast<int>(mode) : 0;
      break;
    case 1004:
      modes_.focus_events = set;
      break;
    case 1005:
    case 1006:
    case 1015:
      if (set) {
        modes_.mouse_encoding = static_cast<int>(mode);
      } else if (modes_.mouse_encoding == static_cast<int>(mode)) {
        modes_.mouse_encoding = 0;
      }
      break;
    case 2004:
      modes_.bracketed_paste = set;
      break;
    default:
      break;
  }
}

void VtFilter::dispatch_sgr() {
  // Split into whole attributes, normalising the ITU colour form
  // 38:2:<space>:r:g:b (also 48, 58) to 38:2:r:g:b.
  struct Group {
    std::vector<Param> params;
    bool colon = false;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < params_.size();) {
    Group grp;
    std::vector<Param>& g = grp.params;
    const Param& p = params_[i];
    if (p.more) {
      grp.colon = true;
      std::size_t j = i;
      while (j < params_.size() && params_[j].more) g.push_back(params_[j++]);
      if (j < params_.size()) g.push_back(params_[j++]);
      i = j;
      // (58 is read here, as the window's terminal reads it.)
      if (g.size() >= 6 && !g[0].missing && (g[0].value == 38 || g[0].value == 48) &&
          !g[1].missing && g[1].value == 2) {
        g.erase(g.begin() + 2);
      }
    } else if (!p.missing && (p.value == 38 || p.value == 48 || p.value == 58) &&
               i + 1 < params_.size() && !params_[i + 1].missing &&
               (params_[i + 1].value == 5 || params_[i + 1].value == 2)) {
      std::size_t len = params_[i + 1].value == 5 ? 3 : 5;
      len = std::min(len, params_.size() - i);
      g.assign(params_.begin() + static_cast<long>(i),
               params_.begin() + static_cast<long>(i + len));
      i += len;
    } else {
      g.push_back(p);
      ++i;
    }
    if (!g.empty()) g.back().more = false;
    groups.push_back(std::move(grp));
  }
  // What the emulator does not keep stays here; the rest goes on.
  PenExtras x = extras_;
  std::vector<Param> batch;
  std::vector<std::vector<Param>> batches;
  for (auto& grp : groups) {
    bool pass = true;
    if (!sgr_extras(grp.params, grp.colon, x, pass)) break;
    if (!pass || grp.params.size() > kMaxCsiParams) continue;
    if (batch.size() + grp.params.size() > kMaxCsiParams) batches.push_back(std::move(batch));
    batch.insert(batch.end(), grp.params.begin(), grp.params.end());
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  set_extras(x);
  for (const auto& b : batches) {
    // Colon-joined members keep their ':'; groups are joined by ';'.
    out(encode_csi("", b, 0, b.size(), "", 'm'));
    end_element();
  }
}

bool VtFilter::sgr_extras(const std::vector<Param>& g, bool colon, PenExtras& x,
                          bool& pass) const {
  auto at = [&](std::size_t k) -> std::uint32_t {
    return k < g.size() && !g[k].missing ? g[k].value : 0;
  };
  const std::uint32_t v = at(0);
  auto rgb = [&](std::size_t k) {
    return kColorRgb | ((at(k) & 0xff) << 16) | ((at(k + 1) & 0xff) << 8) | (at(k + 2) & 0xff);
  };
  switch (v) {
    case 0:
      x = PenExtras{.link = std::move(x.link)};  // SGR 0 leaves a hyperlink open
      return true;
    case 4:
      x.underline_style = colon && (at(1) == 4 || at(1) == 5) ? static_cast<std::uint8_t>(at(1)) : 0;
      return true;
    case 21:
    case 24:
      x.underline_style = 0;
      return true;
    case 2:
      x.faint = true;
      pass = false;
      return true;
    case 22:
      x.faint = false;  // the emulator takes it for bold
      return true;
    case 8:
    case 28:
      x.conceal = v == 8;
      pass = false;
      return true;
    case 53:
    case 55:
      x.overline = v == 53;
      pass = false;
      return true;
    case 59:
      x.underline_color = 0;
      pass = false;
      return true;
    case 58:
      pass = false;
      if (colon) {
        // 58:5:n and 58:2:<colour space>:r:g:b, missing values read as 0;
        // any other colon form is one group and goes whole.
        if (at(1) == 5) x.underline_color = kColorIndexed | (at(2) & 0xff);
        if (at(1) == 2) x.underline_color = rgb(3);
        return true;
      }
      // 58;5;n and 58;2;r;g;b, missing values read as 0. Anything else
      // leaves no telling where the colour ends: the rest is dropped.
      if (g.size() >= 2 && at(1) == 5) {
        x.underline_color = kColorIndexed | (at(2) & 0xff);
        return true;
      }
      if (g.size() >= 2 && at(1) == 2) {
        x.underline_color = rgb(2);
        return true;
      }
      return false;
    default:
      return true;
  }
}

void VtFilter::set_extras(const PenExtras& x) {
  if (x == extras_) return;
  // The change takes effect here in the stream: what came before goes first.
  flush();
  extras_ = x;
  sink_.pen_extras(extras_);
}

void VtFilter::end_string(bool complete) {
  // An overlong one is cut past the longest link held, so it holds none.
  if (osc_ && complete) dispatch_osc(osc_text_);
  osc_ = false;
  osc_text_.clear();
}

namespace {

// Text that a terminal takes back whole inside an OSC: valid UTF-8 without
// control characters (C1 ones would end or break the string there).
bool link_text_ok(std::string_view s) {
  if (!base::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    base::Rune r = base::decode_rune(s.substr(i));
    if (r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0)) return false;
    i += r.width;
  }
  return true;
}

}  // namespace

void VtFilter::dispatch_osc(std::string_view text) {
  // OSC 8 ; params ; uri: a hyperlink for the text that follows, ended by an
  // empty uri. One that cannot be held ends the open link.
  if (!text.starts_with("8;")) return;
  text.remove_prefix(2);
  std::size_t semi = text.find(';');
  if (semi == std::string_view::npos) return;
  PenExtras x = extras_;
  std::string_view uri = text.substr(semi + 1);
  x.link.clear();
  if (!uri.empty() && text.size() <= kMaxLink && link_text_ok(text)) x.link = std::string(text);
  set_extras(x);
}

void VtFilter::cursor_restored() {
  // As the window's terminal does: the flags come back with the cursor; the
  // underline's style and colour and the link stay as they are.
  PenExtras x = extras_;
  x.faint = saved_extras_.faint;
  x.conceal = saved_extras_.conceal;
  x.overline = saved_extras_.overline;
  set_extras(x);
  // Whether the sets come back with the cursor is the emulator's affair;
  // when they differ from the current ones, they are unknown from here.
  if (!(saved_charsets_ == charsets_)) charsets_ = Charsets::unknown();
}

void VtFilter::track_charset_esc(unsigned char final) {
  if (esc_intermed_.empty()) {
    switch (final) {
      case 'n':  // LS2
        charsets_.gl = 2;
        break;
      case 'o':  // LS3
        charsets_.gl = 3;
        break;
      case 'N':  // SS2, SS3
      case 'O':
        single_shift_ = true;
        break;
      case '8':
        cursor_restored();
        break;
      default:
        break;
    }
    return;
  }
  // SCS: ( ) * + designate G0-G3 from the 94-character sets, - . / G1-G3
  // from the 96-character ones (never ASCII).
  static constexpr std::string_view kDesignators = "()*+-./";
  std::size_t k = kDesignators.find(esc_intermed_.front());
  if (k == std::string_view::npos) return;
  std::size_t set = k < 4 ? k : k - 3;
  bool ascii = k < 4 && esc_intermed_.size() == 1 && final == 'B';
  charsets_.g[set] = ascii ? 'B' : 0;
}

void VtFilter::track_decstbm() {
  // The emulator's own rules, so the tracked region is the one it uses.
  int top = params_[0].missing ? 0 : static_cast<int>(params_[0].value) - 1;
  int bottom =
      params_.size() < 2 || params_[1].missing ? rows_ : static_cast<int>(params_[1].value);
  top = std::clamp(top, 0, rows_);
  bottom = std::clamp(bottom, -1, rows_);
  if ((top == 0 && bottom == rows_) || bottom <= top) {
    reset_scroll_region();
    return;
  }
  modes_.scroll_top = top;
  modes_.scroll_bottom = bottom;
}

void VtFilter::soft_reset() {
  // The emulator ignores DECSTR; keep its origin and insert modes in step
  // with ours.
  if (modes_.origin) out("\x1b[?6l");
  if (modes_.insert) out("\x1b[4l");
  modes_.insert = false;
  modes_.cursor_keys_application = false;
  modes_.keypad_application = false;
  modes_.origin = false;
}

void VtFilter::hard_reset() {
  set_extras(PenExtras{});
  saved_extras_ = PenExtras{};
  modes_ = TrackedModes{};
  charsets_ = Charsets{};
  saved_charsets_ = Charsets::unknown();
  single_shift_ = lr_margins_ = false;
}

}  // namespace tavrin::sessionhost

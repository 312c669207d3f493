#pragma once
// The byte filter in front of the screen model's emulator library.
//
// libvterm 0.1.4 crashes, loops or corrupts memory on some program output
// (too many CSI parameters, REP, broken UTF-8, C1 characters, DCS and other
// strings, DECRC after a shrink, huge numbers). The filter mirrors that
// parser's states and passes on only what is safe: complete, valid
// sequences, re-encoded, with REP expanded, multi-parameter mode sequences
// split one per parameter, long SGRs split, numbers capped at 65535, and
// strings (OSC, DCS, SOS, PM, APC) swallowed. An incomplete sequence is held
// until it completes, so between two feed() calls the library's parser is
// always in its ground state and our own injected sequences are safe.
//
// The filter also tracks the input modes the library does not expose, and
// marks the runs of printable ASCII that the library would draw one cell
// each, left to right (no insert mode, left/right margins or other
// character set in effect), so that the model may draw them itself.
// Not thread-safe.

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sessionhost {

// Modes as xterm keeps them; none of them changes cell content.
struct TrackedModes {
  bool keypad_application = false;       // ESC = / ESC >, ?66
  bool cursor_keys_application = false;  // ?1
  bool bracketed_paste = false;          // ?2004
  int mouse_mode = 0;                    // 0, 1000, 1002 or 1003
  int mouse_encoding = 0;                // 0, 1005, 1006 or 1015
  bool focus_events = false;             // ?1004
  bool autowrap = true;                  // ?7
  bool origin = false;                   // ?6
  bool insert = false;                   // IRM, CSI 4 h
  int scroll_top = 0;                    // DECSTBM, from 0
  int scroll_bottom = -1;                // exclusive; -1 for the full screen

  bool operator==(const TrackedModes&) const = default;
};

// What of the pen the emulator library does not keep, followed here from the
// stream: faint, conceal, overline, dotted and dashed underlines, the
// underline colour and the open hyperlink (OSC 8). A form that cannot be
// held is dropped whole, never read as another attribute.
struct PenExtras {
  bool faint = false;                 // SGR 2 / 22
  bool conceal = false;               // SGR 8 / 28
  bool overline = false;              // SGR 53 / 55
  std::uint8_t underline_style = 0;   // 4 dotted, 5 dashed (4:4, 4:5); 0 as the library has it
  std::uint32_t underline_color = 0;  // SGR 58 / 59 in the screen grid's colour encoding; 0 default
  std::string link;                   // "params;uri" of OSC 8; "" when no link is open

  bool operator==(const PenExtras&) const = default;
};

// Bytes [offset, offset + length) of a slice are printable ASCII that the
// emulator, in its state at that point, draws as plain text.
struct TextRun {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

class VtFilter {
 public:
  // Receives the filtered stream in slices of at most kMaxSlice bytes, each
  // ending on a sequence boundary.
  class Sink {
   public:
    // plain_runs: in order, within bytes.
    virtual void emit(std::string_view bytes, std::span<const TextRun> plain_runs) = 0;
    // ED 3 was seen at this point of the stream.
    virtual void clear_scrollback() = 0;
    // From this point of the stream the pen's extras are these.
    virtual void pen_extras(const PenExtras& extras) = 0;

   protected:
    ~Sink() = default;
  };

  static constexpr std::size_t kMaxSlice = 4096;
  // A longer OSC 8 hyperlink is not held.
  static constexpr std::size_t kMaxLink = 4096;
  static constexpr std::uint32_t kMaxNumber = 65535;

  VtFilter(Sink& sink, int rows, int cols);

  void feed(std::string_view bytes);

  // The emulator's size, for REP's cap and DECSTBM's bounds.
  void set_size(int rows, int cols);
  // A resize resets the scroll region.
  void reset_scroll_region();
  // The owner wrote CSI s to the emulator, which saves the cursor (and
  // perhaps the character sets) unless left/right margins are enabled.
  void cursor_saved() {
    if (!lr_margins_) {
      saved_charsets_ = charsets_;
      saved_extras_ = extras_;
    }
  }

  const TrackedModes& modes() const { return modes_; }

 private:
  enum class St { kGround, kEsc, kCsi, kString, kStringEsc };
  enum class CsiPhase { kLeader, kArgs, kIntermed };
  struct Param {
    std::uint32_t value = 0;
    bool missing = true;
    bool more = false;  // followed by ':'
  };

  void ground_byte(unsigned char c);
  void esc_byte(unsigned char c);
  void csi_byte(unsigned char c);
  void start_csi();
  void dispatch_esc(unsigned char c);
  void dispatch_csi(unsigned char final);
  void dispatch_sgr();
  // Applies one attribute group to `x`; false when the rest of the SGR is
  // to be dropped. `pass` tells whether the group goes on to the emulator.
  bool sgr_extras(const std::vector<Param>& g, bool colon, PenExtras& x, bool& pass) const;
  void set_extras(const PenExtras& x);
  void end_string(bool complete);
  void dispatch_osc(std::string_view text);
  void dispatch_mode(unsigned char final);
  void track_decstbm();
  void track_private_mode(std::uint32_t mode, bool set);
  void soft_reset();
  void hard_reset();
  void track_charset_esc(unsigned char final);
  void cursor_restored();
  bool plain_text() const;
  void flush_utf8_invalid();
  void put_char(std::uint32_t cp);
  void out(std::string_view s);
  void end_element();
  void flush();
  std::string encode_csi(std::string_view leader, const std::vector<Param>& params,
                         std::size_t from, std::size_t to, std::string_view intermed,
                         unsigned char final) const;

  Sink& sink_;
  int rows_;
  int cols_;
  TrackedModes modes_;
  St st_ = St::kGround;

  // Partial UTF-8 in the ground state.
  std::uint32_t cp_ = 0;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xbf;  // range of the next byte
  std::uint32_t last_char_ = 0;          // for REP; 0 when none

  std::string esc_intermed_;
  std::string leader_;
  std::vector<Param> params_;
  std::string csi_intermed_;
  CsiPhase phase_ = CsiPhase::kLeader;
  bool params_overflow_ = false;

  std::string out_;
  std::vector<TextRun> runs_;  // in out_

  // What the emulator applies to printable ASCII, as it keeps it.
  struct Charsets {
    static constexpr std::uint8_t kUnknown = 0xff;
    std::array<std::uint8_t, 4> g = {'B', 'B', 'B', 'B'};  // designated final byte; 'B' is ASCII
    std::uint8_t gl = 0;                                   // set shifted in, or kUnknown
    bool operator==(const Charsets&) const = default;
    static Charsets unknown() { return {{kUnknown, kUnknown, kUnknown, kUnknown}, kUnknown}; }
  };
  Charsets charsets_;
  // As of the last cursor save; unknown before the first one.
  Charsets saved_charsets_ = Charsets::unknown();
  bool single_shift_ = false;  // SS2/SS3 seen since the last reset
  bool lr_margins_ = false;    // DECLRMM

  PenExtras extras_;
  PenExtras saved_extras_;  // with the cursor (only its flags come back)
  bool osc_ = false;        // the string being read is an OSC
  std::string osc_text_;    // its text, cut past kMaxLink + 2 bytes
};

}  // namespace tavrin::sessionhost

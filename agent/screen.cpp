#include "screen.hpp"

#include <vterm.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr char esc = '\x1b';

// The DEC private modes a resumed terminal must have as the program left
// them, with their defaults (xterm's numbers). The alternate screens are
// kept apart.
bool isTracked(int mode) {
  switch (mode) {
    case 1:     // application cursor keys
    case 7:     // autowrap
    case 25:    // cursor visible
    case 1000:  // mouse: clicks
    case 1002:  // mouse: drags
    case 1003:  // mouse: all motion
    case 1004:  // focus in and out
    case 1005:  // mouse: UTF-8 coordinates
    case 1006:  // mouse: SGR coordinates
    case 1015:  // mouse: urxvt coordinates
    case 2004:  // bracketed paste
      return true;
    default:
      return false;
  }
}

bool isOnByDefault(int mode) { return mode == 7 || mode == 25; }

// After an escape: what opens a control sequence or a control string.
bool isIntroducer(char c) { return c == '[' || c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

bool isAlternateScreen(int mode) { return mode == 47 || mode == 1047 || mode == 1049; }

void appendUtf8(std::string& out, uint32_t c) {
  // libvterm keeps what a malformed sequence decoded to; it is shown as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendColour(std::string& out, const VTermColor& c, bool isForeground) {
  if (isForeground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  int base = isForeground ? 30 : 40;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    int i = c.indexed.idx;
    if (i < 8)
      out += ";" + std::to_string(base + i);
    else if (i < 16)
      out += ";" + std::to_string(base + 60 + i - 8);
    else
      out += ";" + std::to_string(base + 8) + ";5;" + std::to_string(i);
    return;
  }
  out += ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.rgb.red) + ";" + std::to_string(c.rgb.green) + ";" +
         std::to_string(c.rgb.blue);
}

struct Pen {
  bool bold = false, italic = false, blink = false, reverse = false, strike = false;
  int underline = 0;
  VTermColor fg{}, bg{};
};

Pen penOf(const VTermScreenCell& cell) {
  Pen p;
  p.bold = cell.attrs.bold;
  p.italic = cell.attrs.italic;
  p.blink = cell.attrs.blink;
  p.reverse = cell.attrs.reverse;
  p.strike = cell.attrs.strike;
  p.underline = cell.attrs.underline;
  p.fg = cell.fg;
  p.bg = cell.bg;
  return p;
}

// SGR that sets exactly `p`, from a reset.
std::string sgr(const Pen& p) {
  std::string out = "\x1b[0";
  if (p.bold) out += ";1";
  if (p.italic) out += ";3";
  if (p.underline) out += ";4";
  if (p.blink) out += ";5";
  if (p.reverse) out += ";7";
  if (p.strike) out += ";9";
  appendColour(out, p.fg, true);
  appendColour(out, p.bg, false);
  out += 'm';
  return out;
}

std::string moveTo(int row, int col) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H"; }

bool isBlank(const VTermScreenCell& cell) {
  return (cell.chars[0] == 0 || (cell.chars[0] == ' ' && cell.chars[1] == 0)) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) &&
         !cell.attrs.reverse && !cell.attrs.underline && !cell.attrs.strike;
}

void discardOutput(const char*, size_t, void*) {}

}  // namespace

// libvterm 0.1.4 writes through a null pointer for a wide character on a
// screen one column wide: the screen is never narrower than two.
constexpr int minCols = 2;
constexpr int maxArguments = 16;
constexpr uint32_t firstWide =
    0x1100;  // no character below takes two columns  // of a control sequence, as libvterm's CSI_ARGS_MAX

Screen::Screen(int rows, int cols)
    : vt_(vterm_new(std::max(rows, 1), std::max(cols, minCols))),
      rows_(std::max(rows, 1)),
      cols_(std::max(cols, minCols)) {
  vterm_set_utf8(vt_, 1);
  // Answers to the program's queries come from the page's terminal.
  vterm_output_set_callback(vt_, discardOutput, nullptr);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::resize(int rows, int cols) {
  cols = std::max(cols, minCols);
  if (rows <= 0 || (rows == rows_ && cols == cols_)) return;
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
  scrollTop_ = scrollBottom_ = 0;
}

// libvterm 0.1.4 prints a C1 control that comes in UTF-8 (U+0080-U+009F)
// with a width of -1, which moves the cursor back so that a later erase or
// insert writes out of bounds; and it keeps an unfinished sequence across
// the escapes that interrupt it, so a lone lead byte and a later stray
// continuation make one. Only whole, valid characters other than those go
// on; an unfinished one waits for the next piece of output.
std::string Screen::wholeCharacters(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + utf8_.size());
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 && u <= 0xBF && !utf8_.empty()) {
      utf8_ += c;
      auto lead = static_cast<unsigned char>(utf8_[0]);
      size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (utf8_.size() < length) continue;
      uint32_t cp = lead & (0x7F >> length);
      for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8_[i]) & 0x3F);
      static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      bool fine = cp >= least[length] && cp > 0x9F && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
      if (fine) out += utf8_;
      utf8_.clear();
      continue;
    }
    utf8_.clear();  // an unfinished character is dropped
    if (u < 0x80)
      out += c;
    else if (u >= 0xC2 && u <= 0xF4)
      utf8_ += c;
    // a stray continuation, or a byte that UTF-8 never has: dropped
  }
  return out;
}

void Screen::feed(std::string_view output) {
  const std::string bytes = wholeCharacters(output);
  std::string clean;  // what libvterm gets
  clean.reserve(bytes.size());
  for (char c : bytes) {
    bool keep = true;
    // libvterm 0.1.4 writes past its argument array after 16 arguments. Its
    // parser is not followed here to the letter: between an escape or a
    // final byte and the next one, separators past the 15th in a control
    // sequence are dropped (in text they are text).
    if (c == esc || (c >= 0x40 && c <= 0x7E && !isIntroducer(c))) {
      scan_.separators = 0;
    } else if ((c == ';' || c == ':') && scan_.state == Scan::State::csi) {
      if (++scan_.separators >= maxArguments) keep = false;
    }
    switch (scan_.state) {
      case Scan::State::ground:
        if (c == esc) {
          scan_.state = Scan::State::escape;
        } else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) {
          if (scan_.lastChar.size() < 4) scan_.lastChar += c;
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
          scan_.lastChar.assign(1, c);
        }
        break;
      case Scan::State::escape:
        // As libvterm reads it: controls run and other bytes are skipped
        // without ending the escape, and CAN or SUB cancel it.
        if (c == 0x18 || c == 0x1A) {
          scan_.state = Scan::State::ground;
          break;
        }
        // Intermediates too: libvterm 0.1.4 then takes a '[' as a CSI still.
        if (static_cast<unsigned char>(c) <= 0x2F || static_cast<unsigned char>(c) >= 0x7F) break;
        scan_.state = Scan::State::ground;
        if (c == '[') {
          scan_.state = Scan::State::csi;
          scan_.isPrivate = scan_.isForeign = false;
          scan_.params.clear();
        } else if (c == '=' || c == '>') {
          keypad_ = c == '=';
        } else if (c == 'c') {
          modes_.clear();
          keypad_ = alternate_ = false;
          scrollTop_ = scrollBottom_ = 0;
          primary_.clear();
        } else if (c == esc) {
          scan_.state = Scan::State::escape;
        }
        break;
      case Scan::State::csi:
        if (c == '?' && scan_.params.empty() && !scan_.isPrivate) {
          scan_.isPrivate = true;
        } else if ((c >= '0' && c <= '9') || c == ';') {
          if (scan_.params.size() < 64) scan_.params += c;
        } else if (c == 'b' && !scan_.isPrivate && !scan_.isForeign) {
          // REP: libvterm 0.1.4 can loop for ever on it. The character is
          // repeated here, and libvterm gets a sequence that it ignores.
          scan_.state = Scan::State::ground;
          clean += 'y';
          keep = false;
          int count = std::max(1, std::atoi(scan_.params.c_str()));
          count = std::min(count, rows_ * cols_);
          for (int k = 0; k < count && !scan_.lastChar.empty(); ++k) clean += scan_.lastChar;
        } else if (c >= 0x40 && c <= 0x7E) {
          scan_.state = Scan::State::ground;
          if (!scan_.isForeign && scan_.params.size() < 64) {
            if (c == 'h' && scan_.isPrivate && !alternate_) {
              // The primary screen is kept as the switch finds it: libvterm
              // keeps it too, but shows none of it while the alternate is up.
              bool enters = false;
              for (size_t at = 0; at < scan_.params.size();) {
                size_t end = scan_.params.find(';', at);
                if (end == std::string::npos) end = scan_.params.size();
                if (isAlternateScreen(std::atoi(scan_.params.substr(at, end - at).c_str()))) enters = true;
                at = end + 1;
              }
              if (enters) {
                vterm_input_write(vt_, clean.data(), clean.size());
                clean.clear();
                primary_ = cells() + cursorAndPen();
              }
            }
            scanned(c);
          }
        } else if (c == esc) {
          scan_.state = Scan::State::escape;
        } else if (c == 0x18 || c == 0x1A || (c >= 0x20 && c <= 0x2F) || c == '<' || c == '=' || c == '>') {
          // Cancelled, or a sequence with an intermediate or another marker: none of ours.
          scan_.isForeign = true;
          if (c == 0x18 || c == 0x1A) scan_.state = Scan::State::ground;
        }
        break;
    }
    if (keep) clean += c;
  }
  vterm_input_write(vt_, clean.data(), clean.size());
}

void Screen::scanned(char final) {
  std::vector<int> params;
  for (size_t at = 0; at <= scan_.params.size();) {
    size_t end = scan_.params.find(';', at);
    if (end == std::string::npos) end = scan_.params.size();
    params.push_back(end > at ? std::atoi(scan_.params.substr(at, end - at).c_str()) : 0);
    at = end + 1;
  }
  if (scan_.isPrivate && (final == 'h' || final == 'l')) {
    bool on = final == 'h';
    for (int mode : params) {
      if (isAlternateScreen(mode)) {
        alternate_ = on;
        if (!on) primary_.clear();
      } else if (isTracked(mode)) {
        if (on == isOnByDefault(mode))
          modes_.erase(mode);
        else
          modes_[mode] = on;
      }
    }
  } else if (!scan_.isPrivate && final == 'r') {
    int top = params.size() > 0 && params[0] > 0 ? params[0] : 1;
    int bottom = params.size() > 1 && params[1] > 0 ? params[1] : rows_;
    if (bottom > rows_) bottom = rows_;
    if (top >= bottom) return;  // ignored, as terminals do
    bool whole = top == 1 && bottom == rows_;
    scrollTop_ = whole ? 0 : top;
    scrollBottom_ = whole ? 0 : bottom;
  }
}

std::string Screen::cells() const {
  std::string out;
  std::string pen;
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    int last = -1;
    for (int col = 0; col < cols_; ++col) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if (!isBlank(cell)) last = col;
    }
    if (last < 0) continue;
    out += moveTo(row, 0);
    bool placed = true;  // the terminal's cursor is where the next cell goes
    for (int col = 0; col <= last; ++col) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if (!placed) out += moveTo(row, col);
      placed = true;
      std::string wanted = sgr(penOf(cell));
      if (wanted != pen) out += pen = wanted;
      if (cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) appendUtf8(out, cell.chars[k]);
      if (cell.width > 1)
        col += cell.width - 1;
      else if (cell.chars[0] >= firstWide)
        placed = false;  // a wide character cut in half: how far a terminal moves is its own
    }
  }
  out += "\x1b[0m";
  return out;
}

std::string Screen::cursorAndPen() const {
  VTermState* state = vterm_obtain_state(vt_);
  VTermPos at;
  vterm_state_get_cursorpos(state, &at);
  Pen p;
  VTermValue v;
  auto flag = [&](VTermAttr attr) {
    vterm_state_get_penattr(state, attr, &v);
    return v.boolean != 0;
  };
  p.bold = flag(VTERM_ATTR_BOLD);
  p.italic = flag(VTERM_ATTR_ITALIC);
  p.blink = flag(VTERM_ATTR_BLINK);
  p.reverse = flag(VTERM_ATTR_REVERSE);
  p.strike = flag(VTERM_ATTR_STRIKE);
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
  p.underline = v.number;
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
  p.fg = v.color;
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
  p.bg = v.color;
  return moveTo(at.row, at.col) + sgr(p);
}

std::string Screen::snapshot() const {
  std::string out =
      "\x1b"
      "c";
  if (alternate_) out += primary_ + "\x1b[?1049h";
  out += cells();
  if (scrollTop_) out += "\x1b[" + std::to_string(scrollTop_) + ";" + std::to_string(scrollBottom_) + "r";
  for (const auto& [mode, on] : modes_) out += "\x1b[?" + std::to_string(mode) + (on ? "h" : "l");
  if (keypad_) out += "\x1b=";
  out += cursorAndPen();
  return out;
}

std::string Screen::text() const {
  std::string out;
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    std::string line;
    for (int col = 0; col < cols_; ++col) {
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      if (cell.chars[0] == 0) {
        line += ' ';
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) appendUtf8(line, cell.chars[k]);
      if (cell.width > 1) col += cell.width - 1;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (row) out += '\n';
    out += line;
  }
  return out;
}

// The virtual screen's snapshot, checked with libvterm as the terminal: a
// fresh terminal fed the snapshot must hold what one fed the program's
// bytes holds, cell by cell, and behave the same on what comes next.

#include "screen.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int rows = 8, cols = 30;

// A plain libvterm terminal, as a page's terminal would be.
struct Terminal {
  std::unique_ptr<VTerm, decltype(&vterm_free)> vt{vterm_new(rows, cols), vterm_free};
  VTermScreen* screen;
  Terminal() {
    vterm_set_utf8(vt.get(), 1);
    screen = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  void feed(const std::string& bytes) { vterm_input_write(vt.get(), bytes.data(), bytes.size()); }

  // Every cell and the cursor, as comparable text.
  std::string state() {
    std::string out;
    VTermScreenCell c;
    for (int r = 0; r < rows; ++r) {
      for (int col = 0; col < cols; ++col) {
        vterm_screen_get_cell(screen, VTermPos{r, col}, &c);
        bool blank = c.chars[0] == 0 || c.chars[0] == ' ';
        // A blank in the default colours is a blank however it was made.
        if (blank && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse && !c.attrs.underline) {
          out += '.';
          continue;
        }
        out += "[" + std::to_string(r) + "," + std::to_string(col) + ":";
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k) out += std::to_string(c.chars[k]) + " ";
        out += "w" + std::to_string(c.width) + " b" + std::to_string(c.attrs.bold) + " i" +
               std::to_string(c.attrs.italic) + " u" + std::to_string(c.attrs.underline) + " r" +
               std::to_string(c.attrs.reverse) + " s" + std::to_string(c.attrs.strike) + " fg" + colour(c.fg, true) +
               " bg" + colour(c.bg, false) + "]";
      }
      out += '\n';
    }
    VTermPos at;
    vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &at);
    out += "cursor " + std::to_string(at.row) + "," + std::to_string(at.col);
    return out;
  }

  static std::string colour(const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "#" + std::to_string(c.indexed.idx);
    return std::to_string(c.rgb.red) + "/" + std::to_string(c.rgb.green) + "/" + std::to_string(c.rgb.blue);
  }
};

struct Case {
  const char* what;
  std::string output;                 // what the program wrote
  std::string then;                   // what it writes after the resume
  std::vector<std::string> contains;  // sequences the snapshot must hold
};

TEST(Screen, ASnapshotRestoresTheTerminalAsTheProgramLeftIt) {
  const std::vector<Case> cases = {
      {"colours and attributes",
       "plain \x1b[31mred\x1b[0m \x1b[1;44mbold on blue\x1b[0m\r\n\x1b[3;4;7mmixed\x1b[0m \x1b[9mgone\x1b[0m\r\n"
       "\x1b[38;5;200mx\x1b[38;2;1;2;3my\x1b[48;5;17mz\x1b[93;101mbright\x1b[0m\r\n\x1b[42m   \x1b[0m",
       "\x1b[Hnext",
       {}},
      {"the pen in force", "\x1b[1;32mgreen ", "still green", {}},
      {"wide and combining characters", "\xe4\xb8\xad\xe6\x96\x87|e\xcc\x81|", "\r\n+", {}},
      {"a full-screen program on the alternate screen",
       "$ prompt\r\n$ vi\x1b[?1049h\x1b[H\x1b[2Jfile line 1\r\n~\r\n\x1b[7m-- INSERT --\x1b[0m\x1b[1;3H",
       "\x1b[?1049l\r\n$ ",
       {"\x1b[?1049h"}},
      {"modes that change what the terminal sends",
       "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[?7l",
       "",
       {"\x1b[?1h", "\x1b=", "\x1b[?2004h", "\x1b[?1000h", "\x1b[?1006h", "\x1b[?25l", "\x1b[?7l"}},
      {"a scrolling region", "top\x1b[2;5r\x1b[5;1Hbottom", "\r\nscrolled\r\nagain\r\nand again", {"\x1b[2;5r"}},
      {"a reset forgets the modes",
       "\x1b[?2004h\x1b[?1049h\x1b"
       "calt gone",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, and byte by byte: a sequence split between reads is seen too.
    for (bool byByte : {false, true}) {
      SCOPED_TRACE(byByte ? "byte by byte" : "whole");
      Screen screen(rows, cols);
      Terminal original;
      original.feed(c.output);
      if (byByte)
        for (char ch : c.output) screen.feed(std::string_view(&ch, 1));
      else
        screen.feed(c.output);
      std::string snapshot = screen.snapshot();
      Terminal restored;
      restored.feed(snapshot);
      EXPECT_EQ(restored.state(), original.state());
      for (const std::string& sequence : c.contains)
        EXPECT_NE(snapshot.find(sequence), std::string::npos) << "no " << sequence.substr(1);
      // What the program writes next lands the same: cursor, pen,
      // region and the screen below the alternate one came back.
      original.feed(c.then);
      restored.feed(c.then);
      EXPECT_EQ(restored.state(), original.state()) << "after the resume";
    }
  }
}

// Output that makes libvterm 0.1.4 loop for ever or write where it must
// not: a program's bytes must not take the agent down.
TEST(Screen, OutputThatBreaksLibvtermIsMadeHarmless) {
  struct Case {
    const char* what;
    int cols;
    std::string output, text;
  };
  const std::vector<Case> cases = {
      {"REP with nothing to repeat", 10, "\x1b[b", ""},
      {"REP after an intermediate", 10, "\x1b.[48b", ""},
      {"REP repeats as a terminal does", 10, "x\x1b[3bz", "xxxxz"},
      {"a wide character on a screen one column wide", 1, "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"a C1 control in UTF-8, then an erase", 10, "ab\xc2\x97\x1b[Kcd", "abcd"},
      {"a C1 introducer in UTF-8 in a sequence", 10, "\x1b[\xc2\x9b" "1mok", "ok"},
      {"a letter after the C1 lead byte stays", 10, "\xc2\xa9\x1b[K", "\xc2\xa9"},
      {"a C1 control made of a lead byte, an escape and a stray continuation", 13, "\xc2\x1b[4h\x97[", "["},
      {"a C1 control in an overlong form", 10, "a\xe0\x82\x97\x1b[Kb", "ab"},
      {"twenty separators in text are text", 50, "a;;;;;;;;;;;;;;;;;;;;::::::::::::::::::::b",
       "a;;;;;;;;;;;;;;;;;;;;::::::::::::::::::::b"},
      {"seventeen arguments", 10, "\x1b[1;;;;;;;;;;;;;;;;;mok", "ok"},
      {"seventeen arguments after an interrupted one", 10,
       "\x1b[1;\x1b[1;;;;;::::::::::::>\x1b"
       "9ok",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen(2, c.cols);
    screen.feed(c.output);
    EXPECT_EQ(screen.text().substr(0, screen.text().find('\n')), c.text);
  }
  // The same, with the C1 control split between two pieces of output.
  Screen screen(2, 10);
  screen.feed("ab\xc2");
  screen.feed("\x97\x1b[Kcd");
  EXPECT_EQ(screen.text().substr(0, 4), "abcd");
}

TEST(Screen, AResetSnapshotHasNoModesLeft) {
  Screen screen(rows, cols);
  screen.feed(
      "\x1b[?2004h\x1b[?1h\x1b[?1049h\x1b"
      "c");
  std::string snapshot = screen.snapshot();
  EXPECT_EQ(snapshot.find("\x1b[?"), std::string::npos) << snapshot.substr(1);
}

TEST(Screen, TextFollowsResizes) {
  Screen screen(rows, cols);
  screen.feed("hello\r\nworld");
  EXPECT_EQ(screen.text().substr(0, 11), "hello\nworld");
  screen.resize(4, 10);
  screen.feed("\x1b[4;1Hlast");
  EXPECT_EQ(screen.text(), "hello\nworld\n\nlast");
}

}  // namespace

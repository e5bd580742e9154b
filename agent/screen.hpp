#pragma once
// A session's virtual terminal: fed with everything its program writes, it
// can give the bytes that bring a fresh terminal to the same state, for a
// page that resumes the session (docs/protocol.md, `resume`).

#include <map>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

class Screen {
 public:
  Screen(int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(int rows, int cols);
  // A terminal reset, then the contents with colours and attributes (the
  // primary screen below an alternate one), the scrolling region, the modes,
  // the cursor and the pen.
  std::string snapshot() const;
  // The rows' text, trailing blanks cut, joined by line feeds.
  std::string text() const;

 private:
  // The byte stream's own record of what libvterm keeps to itself: the
  // modes that change what the terminal sends, and the scrolling region.
  struct Scan {
    enum class State { ground, escape, csi } state = State::ground;
    bool isPrivate = false;  // "CSI ?"
    bool isForeign = false;  // with an intermediate or another marker: none of ours
    std::string params;
    int separators = 0;    // argument separators since the last escape or final byte
    std::string lastChar;  // the last character printed, for REP
  };
  std::string wholeCharacters(std::string_view bytes);
  void scanned(char final);
  std::string cells() const;
  std::string cursorAndPen() const;

  VTerm* vt_;
  VTermScreen* screen_;
  int rows_, cols_;
  Scan scan_;
  std::string utf8_;  // a character begun in one piece of output, to end in the next
  std::map<int, bool> modes_;  // DEC private modes that differ from the default
  bool keypad_ = false;
  bool alternate_ = false;
  int scrollTop_ = 0, scrollBottom_ = 0;  // 1-based; 0: the whole screen
  std::string primary_;                   // the primary screen as it was when the alternate one was entered
};

// The agent's virtual screen, fed what a program writes (any bytes, split
// anywhere): it never fails, and for ASCII output a fresh screen fed its
// snapshot shows the same text, so that a resumed page sees what the device has.

#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "screen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the size, the second the length of the pieces.
  int rows = 1 + data[0] % 12, cols = 1 + (data[0] / 12) % 20;
  size_t piece = 1 + data[1] % 64;
  std::string_view output(reinterpret_cast<const char*>(data) + 2, size - 2);
  Screen screen(rows, cols);
  for (size_t at = 0; at < output.size(); at += piece) screen.feed(output.substr(at, piece));
  std::string snapshot = screen.snapshot();
  Screen restored(rows, cols);
  restored.feed(snapshot);
  // Beyond ASCII, characters that combine with nothing or are cut in half
  // are each terminal's own business.
  bool ascii = std::all_of(output.begin(), output.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && restored.text() != screen.text()) failFuzz("screen", "the snapshot shows other text");
  return 0;
}

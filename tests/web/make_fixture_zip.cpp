// make_fixture_zip KIND OUT: writes a web-assets archive for the test builds
// of the server. KIND: "site" (the fixture site of the static file tests),
// "empty" (no bytes), "notzip" (text), "crc" (an entry whose bytes do not
// match its checksum).

#include <cstdio>
#include <fstream>
#include <string>

#include "web/static_files_cases.hpp"
#include "web/zip_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_fixture_zip site|empty|notzip|crc OUT\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::string bytes;
  if (kind == "site") {
    bytes = makeZip(site::files());
  } else if (kind == "notzip") {
    bytes = "this is not a zip archive\n";
  } else if (kind == "crc") {
    const std::string script = "console.log('stored script');\n";
    bytes = makeZip({{"index.html", "<p>page</p>\n"}, {"static/js/app.js", script, site::entryTime, false, true}});
    flipStoredByte(bytes, script);
  } else if (kind != "empty") {
    std::fprintf(stderr, "make_fixture_zip: unknown kind %s\n", kind.c_str());
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out.good() ? 0 : 1;
}

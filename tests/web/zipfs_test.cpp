/*
 * Checks openZipFs on archives held in memory. One test opens a sound archive and compares lookups
 * by path with the expected bytes and times, under a shifted time zone. The other damages copies
 * of a good archive, one way per case, and expects a null result with an error text. The archives
 * and the damage come from the zip fixture functions.
 */
#include "web/zipfs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "web/zip_fixture.hpp"

namespace {

// Runs `body` with the local time zone nine hours east of UTC, where reading
// a DOS time as local time would be off.
void inTokyoTime(const std::function<void()>& body) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Later `old` is tested only for
  // null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  // POSIX zone strings count westward, so -9 means nine hours ahead of UTC. The C library picks
  // the change up at tzset.
  setenv("TZ", "JST-9", 1);
  tzset();
  body();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ZipFs, FilesEveryEntryUnderSlashAndItsNameWithItsBytesAndUtcTime) {
  const std::string big(200000, 'z');
  std::string archive = makeZip({
      {"index.html", "<p>page</p>\n", 1529335212},                    // Mon, 18 Jun 2018 15:20:12 GMT
      {"static/js/app.js", "let a = 1;\n", 1529335213, false, true},  // odd second, DOS time only
      {"static/css/app.css", "p{}\n", 1529335213, true},              // extended timestamp keeps it
      {"static/big.txt", big, 946684800},                             // 2000-01-01 00:00:00
      {"dup.txt", "first"},
      {"dupXtxt", "second"},
  });
  // libzip refuses to add a second entry under an existing name, so the duplicate goes in under
  // another name of equal length and is renamed in the bytes.
  renameLast(archive, "dupXtxt", "dup.txt");

  inTokyoTime([&] {
    std::string error;
    auto fs = openZipFs(archive, error);
    // A failed ASSERT returns from this lambda only, so inTokyoTime still restores the zone.
    ASSERT_TRUE(fs) << error;
    EXPECT_EQ(error, "");
    // Six entries were written, but two of them share a name.
    EXPECT_EQ(fs->size(), 5u);
    const struct {
      const char* path;
      std::string data;
      int64_t modified;
    } want[] = {
        {"/index.html", "<p>page</p>\n", 1529335212},
        {"/static/js/app.js", "let a = 1;\n", 1529335212},  // DOS time has two-second steps
        {"/static/css/app.css", "p{}\n", 1529335213},
        {"/static/big.txt", big, 946684800},
        {"/dup.txt", "second", 1529335212},  // the later entry of a name replaces the earlier
    };
    for (const auto& w : want) {
      const ZipFile* f = fs->find(w.path);
      ASSERT_TRUE(f) << w.path;
      EXPECT_EQ(f->name, std::string(w.path).substr(1));
      EXPECT_EQ(f->data, w.data) << w.path;
      EXPECT_EQ(f->modified, w.modified) << w.path;
    }
    // Lookup needs the leading slash, and folders that exist only as part of file names are not
    // found.
    for (const char* missing : {"index.html", "/", "/static", "/static/", "/nothing"})
      EXPECT_FALSE(fs->find(missing)) << missing;
  });
}

TEST(ZipFs, RefusesArchivesThatCannotBeUnpackedWhole) {
  const std::string script = "console.log('stored script');\n";
  // The script is stored uncompressed so that flipStoredByte can find its text in the archive.
  const std::vector<FixtureEntry> entries{{"index.html", "<p>page</p>\n"},
                                          {"static/js/app.js", script, 1529335212, false, true}};
  const std::string good = makeZip(entries);
  // Works on a copy, so each case carries only its own damage.
  auto damaged = [&](const std::function<void(std::string&)>& damage) {
    std::string zip = good;
    damage(zip);
    return zip;
  };
  const struct {
    const char* name;
    std::string archive;
    std::string error;
    // Set where the test fixes only the leading path and requires that some reason follows it.
    bool prefixOnly = false;
  } cases[] = {
      {"no bytes", "", "zip: no archive data is present"},
      {"not a zip", "this is not a zip archive\n", "zip: not a valid zip file"},
      {"cut short", good.substr(0, good.size() / 2), "zip: not a valid zip file"},
      {"bad checksum", damaged([&](std::string& z) { flipStoredByte(z, script); }),
       "\"static/js/app.js\": zip: checksum error"},
      {"unknown method", damaged([](std::string& z) { setMethod(z, "static/js/app.js", 50); }),
       "\"static/js/app.js\": zip: unsupported compression algorithm"},
      {"size larger than the data", damaged([&](std::string& z) {
         // Both headers now claim 31 bytes, while the stored script has 30.
         setUncompressedSize(z, "static/js/app.js", static_cast<uint32_t>(script.size() + 1));
       }),
       "\"static/js/app.js\": ", true},
      {"deflate stream broken", damaged([](std::string& z) { setMethod(z, "static/js/app.js", 8); }),
       "\"static/js/app.js\": ", true},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so a message left by an earlier case cannot satisfy this one.
    std::string error;
    auto fs = openZipFs(c.archive, error);
    EXPECT_FALSE(fs) << c.name;
    if (c.prefixOnly)
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace

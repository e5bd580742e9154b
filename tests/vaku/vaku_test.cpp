/*
 * Holds the record codec to two references: bytes spelled out in tables, and libprotobuf run on
 * the same data. A VakuMessage goes through VakuMessageInit and VakuMessageDecode, while toPb,
 * fromPb and pbEncode take the same record through the generated classes. expectAgreement judges
 * arbitrary input, including what VakuRouteDecode reports, and Gen feeds it damaged encodings and
 * loose fields. Builders such as var, tag and lf assemble wire bytes without either codec, so an
 * error shared by encoder and decoder can still show. The allocation operators count through one
 * global, which the last test reads around a call.
 */
#include "vaku/vaku.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "vaku.pb.h"
#include "vaku_raw.pb.h"

using namespace std::literals;

// Counts heap allocations so that a test can show a call makes none.
static std::atomic<long> allocations{0};
// Replaces the global operator for the whole test binary, so allocations by standard containers
// are counted as well. That is why a test compares two readings of the counter and does not expect
// a fixed total.
void* operator new(size_t n) {
  ++allocations;
  // malloc(0) may return null, which would be taken here for a failed allocation, so a request for
  // 0 bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the form above, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
// Not inlined: g++ would otherwise see free() meet a pointer from operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// Both forms of new above take their memory from malloc, so the deletes have to end in free.
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// ---- wire bytes made by hand

std::string var(uint64_t v) {
  // Writes a base-128 varint, lowest seven bits first, with the high bit set on each byte but the
  // last. For 300 the loop emits 0xac and leaves 2, giving ac 02; for 0 the loop does not run and
  // the result is the single byte 00.
  std::string s;
  for (; v >= 0x80; v >>= 7) s += static_cast<char>(v | 0x80);
  return s + static_cast<char>(v);
}
// The field number sits above the three bits of the wire type: tag(17, 0) is 136, written 88 01.
// Widening to 64 bits matters because Gen::field can ask for number 2^29, which shifted by 3 in 32
// bits would become 0.
std::string tag(uint32_t field, uint32_t wt) { return var(uint64_t{field} << 3 | wt); }
std::string vf(uint32_t field, uint64_t v) { return tag(field, 0) + var(v); }
// The length counts bytes, and the payload may itself be an encoded message: lf(3, "ab") is 1a 02
// 61 62.
std::string lf(uint32_t field, std::string_view s) { return tag(field, 2) + var(s.size()) + std::string(s); }
// A group carries no length; an end tag with the same field number closes it. gf(20, vf(1, 1)) is
// a3 01 08 01 a4 01.
std::string gf(uint32_t field, const std::string& body) { return tag(field, 3) + body + tag(field, 4); }
std::string f32(uint32_t field) { return tag(field, 5) + "\x01\x02\x03\x04"s; }
std::string f64(uint32_t field) { return tag(field, 1) + "\x01\x02\x03\x04\x05\x06\x07\x08"s; }
// Wraps one varint field in n groups, with n = 0 giving the bare field. The decode table uses it
// to stand on both sides of the depth limit of 100.
std::string nestGroups(int n) { return n == 0 ? vf(1, 1) : gf(20, nestGroups(n - 1)); }

std::string unhex(std::string_view h) {
  std::string s;
  // A byte uses up two digits, one step inside the loop and one in its header, so the digits of a
  // pair must be adjacent. std::stoi throws on text that does not start with a hex digit.
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] == ' ') continue;
    s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    ++i;
  }
  return s;
}

// Hex of at most the first `limit` bytes, for failure messages.
std::string hex(std::string_view s, size_t limit = 96) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    // Through a signed char, 0xff would be negative and the shift below would give a negative
    // index.
    unsigned char c = s[i];
    if (!h.empty()) h += ' ';
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  if (s.size() > limit) h += " ... (" + std::to_string(s.size()) + " bytes)";
  return h;
}

testing::AssertionResult sameBytes(std::string_view got, std::string_view want) {
  if (got == want) return testing::AssertionSuccess();
  // With both ends given, std::mismatch stops at the shorter range. If one string is a prefix of
  // the other, `at` is the shorter length: "abc" against "abcd" gives 3.
  size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  // Starts up to eight bytes early for context, so a difference at 20 is shown from 12. `from`
  // does not exceed `at`, which keeps both substr calls in range.
  size_t from = at < 8 ? 0 : at - 8;
  return testing::AssertionFailure() << "first difference at byte " << at << " of " << got.size() << " / "
                                     << want.size() << "\n  got  ..." << hex(got.substr(from), 32) << "\n  want ..."
                                     << hex(want.substr(from), 32);
}

// ---- conversion to and from libprotobuf's generated classes

template <class Pb>
Pb toPb(const VakuMessage& m) {
  Pb p;
  p.set_version(m.Version);
  // The cast goes to whatever type the generated class uses for the field and checks nothing, so
  // numbers without an enum name pass through.
  p.set_type(static_cast<decltype(p.type())>(m.Type));
  p.set_sid(m.Sid);
  p.set_code(m.Code);
  p.set_data(m.Data);
  p.set_name(m.Name);
  p.set_size(m.Size);
  p.set_id(m.Id);
  p.set_err(m.Err);
  p.set_username(m.Username);
  p.set_password(m.Password);
  p.set_std_out(m.StdOut);
  p.set_std_err(m.StdErr);
  for (const auto& s : m.Params) p.add_params(s);
  for (const auto& [k, v] : m.Env) {
    // The two schemas may hold env as a map or as repeated entries; this picks the branch at
    // compile time. Repeated entries are added in std::map's key order, which is also the order
    // they are then encoded in.
    if constexpr (requires { p.env().begin()->first; }) {
      (*p.mutable_env())[k] = v;
    } else {
      auto* e = p.add_env();
      e->set_key(k);
      e->set_value(v);
    }
  }
  for (const auto& f : m.Filelist) {
    auto* pf = p.add_filelist();
    pf->set_name(f.Name);
    pf->set_dir(f.Dir);
    pf->set_mtime(f.Mtime);
    pf->set_size(f.Size);
  }
  p.set_cols(m.Cols);
  p.set_rows(m.Rows);
  return p;
}

template <class Pb>
VakuMessage fromPb(const Pb& p) {
  VakuMessage m;
  m.Version = p.version();
  m.Type = static_cast<VakuMessage_Type>(p.type());
  m.Sid = p.sid();
  m.Code = p.code();
  m.Data = p.data();
  m.Name = p.name();
  m.Size = p.size();
  m.Id = p.id();
  m.Err = p.err();
  m.Username = p.username();
  m.Password = p.password();
  m.StdOut = p.std_out();
  m.StdErr = p.std_err();
  m.Params.assign(p.params().begin(), p.params().end());
  for (const auto& e : p.env()) {
    if constexpr (requires { e.first; })
      m.Env.insert_or_assign(e.first, e.second);
    else
      m.Env.insert_or_assign(e.key(), e.value());  // later entries replace earlier
  }
  for (const auto& f : p.filelist()) m.Filelist.push_back({f.name(), f.dir(), f.mtime(), f.size()});
  m.Cols = p.cols();
  m.Rows = p.rows();
  return m;
}

// libprotobuf's encoding with map entries in key order, as std::map holds them.
template <class Pb>
std::string pbEncode(const Pb& p) {
  std::string out;
  {
    // The inner scope destroys both streams before `out` is returned. CodedOutputStream hands
    // unused buffer space back in its destructor, and as the later declaration it goes before the
    // sink it writes to.
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::CodedOutputStream coded(&sink);
    coded.SetSerializationDeterministic(true);
    p.SerializeToCodedStream(&coded);
  }
  return out;
}

std::string describe(const VakuMessage& m) {
  // The raw twin holds strings as bytes, so records with invalid UTF-8 can be printed too.
  std::string s = toPb<raw::vaku_message>(m).ShortDebugString();
  return s.size() > 600 ? s.substr(0, 600) + " ..." : s;
}

}  // namespace

// How GoogleTest shows a record in a failure.
void PrintTo(const VakuMessage& m, std::ostream* os) { *os << "{" << describe(m) << "}"; }

namespace {

// Decodes with our codec and with libprotobuf's parser of the bytes-typed twin
// schema; both must accept or refuse alike, agree on an accepted record, and
// the routing fields must match the full decoder whatever the outcome.
void expectAgreement(const std::string& in) {
  VakuMessage ours;
  // On refusal `ours` keeps the fields read before the failure, and the routing checks at the end
  // compare against exactly those.
  bool ok = VakuMessageDecode(in, ours);
  raw::vaku_message pb;
  bool pbOk = pb.ParseFromString(in);
  // A failed ASSERT returns from this helper but not from its caller, so a caller that loops wraps
  // the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(ok, pbOk) << hex(in);
  if (ok) {
    ASSERT_EQ(ours, fromPb(pb)) << hex(in);
  }
  VakuRoute r = VakuRouteDecode(in);
  ASSERT_EQ(r.type, ours.Type) << hex(in);
  ASSERT_EQ(r.sid, ours.Sid) << hex(in);
  ASSERT_EQ(r.id, ours.Id) << hex(in);
}

// ---- random records and inputs

struct Gen {
  // Gen is an aggregate filled in declaration order, engine first. The tests pass fixed seeds, so
  // a failing input comes up again on the next run.
  std::mt19937_64 rng;
  // Chooses what str() appends: whole UTF-8 characters when true, arbitrary bytes when false.
  bool validUtf8;

  // Gives 0 to n - 1; n must not be 0, because it is the divisor.
  uint64_t pick(uint64_t n) { return rng() % n; }

  uint64_t u64() {
    // Mixes encoded sizes: zero, values of one varint byte, values of up to 20 bits, and values of
    // random bit length. A shift by 0 can leave bit 63 set, which takes ten bytes.
    switch (pick(4)) {
      case 0:
        return 0;
      case 1:
        return pick(128);
      case 2:
        return pick(1 << 20);
      default:
        return rng() >> pick(64);
    }
  }

  std::string str() {
    size_t n;
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
        // Three draws in eight are empty, so fields missing from the encoding are common.
        n = 0;
        break;
      case 6:
        // 120 to 419 lies on both sides of 128, where the length prefix grows from one byte to
        // two.
        n = 120 + pick(300);
        break;
      case 7:
        // Mostly 0 to 39, but one time in twenty 17000 to 17999, past 16383, the largest length
        // that fits two varint bytes.
        n = pick(20) ? pick(40) : 17000 + pick(1000);
        break;
      default:
        n = pick(12);
    }
    std::string s;
    // Characters are appended whole, so in UTF-8 mode the result can be up to three bytes longer
    // than n.
    while (s.size() < n) {
      if (!validUtf8) {
        s += static_cast<char>(rng());
        continue;
      }
      uint32_t cp;
      switch (pick(4)) {
        case 0:
          cp = 0x80 + pick(0x780);
          break;
        case 1:
          // Covers 0x800 to 0xffff, the three-byte range, and draws again for surrogates, which
          // UTF-8 does not allow.
          do cp = 0x800 + pick(0xf800);
          while (cp >= 0xd800 && cp < 0xe000);
          break;
        case 2:
          // Ends at 0x10ffff, the last Unicode code point.
          cp = 0x10000 + pick(0x100000);
          break;
        default:
          cp = pick(0x80);
      }
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        // For 0x20ac the three lines give e2, 82 and ac: the top four bits, then two groups of
        // six.
        s += static_cast<char>(0xe0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        s += static_cast<char>(0xf0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    return s;
  }

  VakuMessage record() {
    VakuMessage m;
    m.Version = static_cast<uint32_t>(u64());
    // Two draws in three are 0 to 9; the rest may be any number, because a type without a name
    // must survive the round trip.
    m.Type = static_cast<VakuMessage_Type>(pick(3) ? pick(10) : u64());
    m.Sid = str();
    m.Code = static_cast<int32_t>(u64());
    m.Data = str();
    m.Name = str();
    m.Size = static_cast<uint32_t>(u64());
    m.Id = static_cast<uint32_t>(u64());
    m.Err = static_cast<int32_t>(u64());
    m.Username = str();
    m.Password = str();
    m.StdOut = str();
    m.StdErr = str();
    for (auto n = pick(3) ? 0 : pick(5); n > 0; --n) m.Params.push_back(str());
    // Equal keys collapse, so the map can end up smaller than the number of draws; empty keys make
    // that frequent.
    for (auto n = pick(3) ? 0 : pick(5); n > 0; --n) m.Env.insert_or_assign(str(), str());
    for (auto n = pick(3) ? 0 : pick(5); n > 0; --n) m.Filelist.push_back({str(), pick(2) == 1, u64(), u64()});
    m.Cols = static_cast<uint32_t>(u64());
    m.Rows = static_cast<uint32_t>(u64());
    return m;
  }

  // One field of any number and wire type, its payload sometimes broken.
  std::string field(int depth = 0) {
    // 0 is not a valid field number, 19 and 99 lie outside the record's 1 to 18, and the last is
    // the largest number protobuf allows.
    static const uint32_t numbers[] = {0, 1, 2, 3, 4, 8, 9, 14, 15, 16, 17, 18, 19, 99, (1u << 29) - 1};
    uint32_t number = numbers[pick(std::size(numbers))];
    // One draw in ten can also reach 6 and 7, which protobuf does not define. Wire types 4, 6 and
    // 7 have no case below, so their tag stands alone.
    uint32_t wt = pick(10) ? pick(6) : pick(8);
    std::string f = tag(number, wt);
    switch (wt) {
      case 0:
        f += var(u64());
        break;
      case 1:
        f += std::string(8, 'x');
        break;
      case 2: {
        std::string body = pick(2) ? str() : fields(depth + 1);
        // One time in twenty the stated length is one too long, so the field swallows the byte
        // after it or runs past the end.
        f += var(body.size() + (pick(20) ? 0 : 1)) + body;
        break;
      }
      case 3:
        // One group in ten is closed with the wrong field number, which a parser must refuse.
        f += fields(depth + 1) + tag(pick(10) ? number : number + 1, 4);
        break;
      case 5:
        f += std::string(4, 'x');
        break;
    }
    return f;
  }

  std::string fields(int depth) {
    std::string s;
    // Ends the mutual recursion with field(): at depth 4 a nested body is empty.
    if (depth < 4)
      for (auto n = pick(4); n > 0; --n) s += field(depth);
    return s;
  }

  std::string mutate(std::string s) {
    for (auto n = 1 + pick(3); n > 0; --n) {
      // The + 1 allows a position at the very end and keeps the divisor in pick from being 0 when
      // s is empty.
      size_t at = pick(s.size() + 1);
      switch (pick(6)) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 1:
          if (at < s.size()) s[at] ^= static_cast<char>(1 << pick(8));
          break;
        case 2:
          s.resize(at);
          break;
        case 3:
          // The offset may fall inside an existing field and split it, whereas the next case
          // leaves the old bytes in one piece.
          s.insert(at, field());
          break;
        case 4:
          s = pick(2) ? field() + s : s + field();
          break;
        case 5:
          // `at` is at most s.size(), so erase does not throw, and it clips a count that reaches
          // past the end.
          s.erase(at, pick(8));
          break;
      }
    }
    return s;
  }
};

// ---- tests

TEST(VakuNames, TablesHoldExactlyTheEnumValues) {
  struct Table {
    const std::map<int32_t, std::string>& names;
    const std::map<std::string, int32_t>& values;
    std::map<int32_t, std::string> expected;
  };
  // The rows must follow the order in which the schema declares its enums, because the last loop
  // pairs tables[i] with enum_type(i).
  const Table tables[] = {
      {VakuMessage_Type_name,
       VakuMessage_Type_value,
       {{VakuMessage_UNKNOWN, "UNKNOWN"},
        {VakuMessage_LOGIN, "LOGIN"},
        {VakuMessage_LOGINACK, "LOGINACK"},
        {VakuMessage_LOGOUT, "LOGOUT"},
        {VakuMessage_TTY, "TTY"},
        {VakuMessage_UPFILE, "UPFILE"},
        {VakuMessage_DOWNFILE, "DOWNFILE"},
        {VakuMessage_COMMAND, "COMMAND"},
        {VakuMessage_WINSIZE, "WINSIZE"},
        {VakuMessage_FLOW, "FLOW"},
        {VakuMessage_DETACH, "DETACH"},
        {VakuMessage_ATTACH, "ATTACH"},
        {VakuMessage_TOKEN, "TOKEN"},
        {VakuMessage_SHARE, "SHARE"},
        {VakuMessage_UNSHARE, "UNSHARE"},
        {VakuMessage_WATCH, "WATCH"},
        {VakuMessage_VIEWERS, "VIEWERS"}}},
      {VakuMessage_LoginCode_name,
       VakuMessage_LoginCode_value,
       {{VakuMessage_OK, "OK"}, {VakuMessage_OFFLINE, "OFFLINE"}, {VakuMessage_GONE, "GONE"}}},
      {VakuMessage_FileCode_name,
       VakuMessage_FileCode_value,
       {{VakuMessage_START, "START"},
        {VakuMessage_RATELIMIT, "RATELIMIT"},
        {VakuMessage_FILEDATA, "FILEDATA"},
        {VakuMessage_CANCELED, "CANCELED"},
        {VakuMessage_END, "END"}}},
      {VakuMessage_CommandErr_name,
       VakuMessage_CommandErr_value,
       {{VakuMessage_NONE, "NONE"},
        {VakuMessage_TIMEOUT, "TIMEOUT"},
        {VakuMessage_NOTFOUND, "NOTFOUND"},
        {VakuMessage_READ, "READ"},
        {VakuMessage_PERMISSION, "PERMISSION"},
        {VakuMessage_SYSCALL, "SYSCALL"},
        {VakuMessage_DEV_OFFLINE, "DEV_OFFLINE"},
        {VakuMessage_CMD_REQUIRED, "CMD_REQUIRED"},
        {VakuMessage_DEVID_REQUIRED, "DEVID_REQUIRED"}}},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(t.names, t.expected);
    // Built from the expected names, so the name-to-value table is checked against the same single
    // list.
    std::map<std::string, int32_t> inverse;
    for (const auto& [v, n] : t.expected) inverse[n] = v;
    EXPECT_EQ(t.values, inverse);
  }
  // libprotobuf's descriptors of the schema hold the same values.
  auto* d = vaku_message::descriptor();
  EXPECT_EQ(d->enum_type_count(), 4);
  for (int i = 0; i < d->enum_type_count(); ++i) {
    std::map<int32_t, std::string> fromSchema;
    for (int j = 0; j < d->enum_type(i)->value_count(); ++j)
      fromSchema[d->enum_type(i)->value(j)->number()] = d->enum_type(i)->value(j)->name();
    EXPECT_EQ(fromSchema, tables[i].expected) << d->enum_type(i)->name();
  }
}

TEST(VakuCodec, EncodesTheBytesPeersRelyOn) {
  struct Case {
    const char* what;
    VakuMessage msg;
    std::string bytes;
  };
  // The bytes are written out by hand. Zero and empty singular fields are left out; negative int32
  // values are sign-extended to 64 bits, so -1 becomes nine ff and one 01. Field 16 with wire type
  // 2 has tag 130, hence 82 01. The empty env key sorts before "A", so its entry comes first.
  const Case cases[] = {
      {"empty record", {}, ""},
      {"LOGINACK OK has no field 4",
       {.Version = 2, .Type = VakuMessage_LOGINACK, .Sid = "ab"},
       "08 02 10 02 1a 02 61 62"},
      {"LOGINACK OFFLINE",
       {.Version = 2, .Type = VakuMessage_LOGINACK, .Sid = "ab", .Code = VakuMessage_OFFLINE},
       "08 02 10 02 1a 02 61 62 20 01"},
      {"UPFILE START has no field 4",
       {.Version = 2, .Type = VakuMessage_UPFILE, .Sid = "s", .Name = "f", .Size = 300},
       "08 02 10 05 1a 01 73 32 01 66 38 ac 02"},
      {"reply with err NONE has no field 9, negative code takes ten bytes",
       {.Type = VakuMessage_COMMAND, .Code = -1, .Id = 5, .StdOut = "o"},
       "10 07 20 ff ff ff ff ff ff ff ff ff 01 40 05 62 01 6f"},
      {"negative err", {.Err = -2}, "48 fe ff ff ff ff ff ff ff ff 01"},
      {"negative and large type", {.Type = static_cast<VakuMessage_Type>(-1)}, "10 ff ff ff ff ff ff ff ff ff 01"},
      {"type 9", {.Type = static_cast<VakuMessage_Type>(9)}, "10 09"},
      {"params keep empty strings in order", {.Params = {"ls", "", "-l", ""}}, "72 02 6c 73 72 00 72 02 2d 6c 72 00"},
      {"env entries carry key and value even when empty",
       {.Env = {{"A", ""}, {"", "x"}}},
       "7a 05 0a 00 12 01 78 7a 05 0a 01 41 12 00"},
      {"filelist: zero values left out inside, empty entry kept",
       {.Filelist = {{"\xff\xfe"s, true, 0, 300}, {}, {"", false, 1, 0}}},
       "82 01 09 0a 02 ff fe 10 01 20 ac 02 82 01 00 82 01 02 18 01"},
      {"strings are bytes, invalid UTF-8 kept",
       {.Sid = "\xc3("s, .Data = "\0\xff"s, .StdErr = "\xed\xa0\x80"s},
       "1a 02 c3 28 2a 02 00 ff 6a 03 ed a0 80"},
      {"two-byte tags of cols and rows", {.Cols = 80, .Rows = 24}, "88 01 50 90 01 18"},
      {"every singular field in ascending order",
       {.Version = 2,
        .Type = VakuMessage_TTY,
        .Sid = "s",
        .Code = 1,
        .Data = "d",
        .Name = "n",
        .Size = 3,
        .Id = 4,
        .Err = 5,
        .Username = "u",
        .Password = "p",
        .StdOut = "o",
        .StdErr = "e",
        .Cols = 6,
        .Rows = 7},
       "08 02 10 04 1a 01 73 20 01 2a 01 64 32 01 6e 38 03 40 04 48 05 52 01 75 5a 01 70 62 01 6f 6a 01 65 "
       "88 01 06 90 01 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = VakuMessageInit(c.msg);
    EXPECT_TRUE(sameBytes(out, unhex(c.bytes)));
    VakuMessage back;
    EXPECT_TRUE(VakuMessageDecode(out, back));
    // The round trip must restore the record exactly, including the empty params and the empty
    // file entry.
    EXPECT_EQ(back, c.msg);
    // libprotobuf, given the strings as bytes, reads the same record and writes the same bytes.
    raw::vaku_message pb;
    ASSERT_TRUE(pb.ParseFromString(out));
    EXPECT_EQ(fromPb(pb), c.msg);
    EXPECT_TRUE(sameBytes(pbEncode(toPb<raw::vaku_message>(c.msg)), out));
    expectAgreement(out);
  }
}

TEST(VakuCodec, DecodesWhatProtoParsersAccept) {
  const std::string deep = "deep";
  // `want` is checked for refused input too: it is the record as it stood when the walk stopped.
  struct Case {
    const char* what;
    std::string in;
    bool ok;
    VakuMessage want;
  };
  const std::string sid = lf(3, "sid");
  // Where `sid` stands shows how far a walk got: before the broken part it must be kept, after it
  // it must be missing. Casts such as uint64_t(-5) yield the sign-extended ten-byte form. In the
  // 2^32 length, the last byte 10 contributes 16 << 28. A file record counts as one level, so 100
  // groups inside it exceed the limit that 100 bare groups meet.
  const Case cases[] = {
      {"fields in descending order",
       vf(18, 7) + vf(17, 6) + lf(16, "") + lf(15, lf(1, "k") + lf(2, "v")) + lf(14, "p") + lf(13, "e") + lf(12, "o") +
           lf(11, "pw") + lf(10, "u") + vf(9, 5) + vf(8, 4) + vf(7, 3) + lf(6, "n") + lf(5, "d") + vf(4, 1) + sid +
           vf(2, 4) + vf(1, 2),
       true,
       {.Version = 2,
        .Type = VakuMessage_TTY,
        .Sid = "sid",
        .Code = 1,
        .Data = "d",
        .Name = "n",
        .Size = 3,
        .Id = 4,
        .Err = 5,
        .Username = "u",
        .Password = "pw",
        .StdOut = "o",
        .StdErr = "e",
        .Params = {"p"},
        .Env = {{"k", "v"}},
        .Filelist = {{}},
        .Cols = 6,
        .Rows = 7}},
      {"unknown fields of every wire type are skipped",
       vf(19, 300) + f64(100) + sid + lf(20, "junk") + gf(21, vf(1, 1) + gf(22, lf(3, "x")) + f32(2)) + f32(22) +
           vf((1u << 29) - 1, 1) + vf(8, 9),
       true,
       {.Sid = "sid", .Id = 9}},
      {"type 9 and above kept as numbers",
       vf(2, 9) + sid,
       true,
       {.Type = static_cast<VakuMessage_Type>(9), .Sid = "sid"}},
      {"type of ten bytes", vf(2, uint64_t(-1000)), true, {.Type = static_cast<VakuMessage_Type>(-1000)}},
      {"code and err are signed, cut to 32 bits",
       vf(4, uint64_t(-5)) + vf(9, 0xffffffff),
       true,
       {.Code = -5, .Err = -1}},
      {"wider values cut to 32 bits",
       vf(1, (1ull << 32) + 2) + vf(8, (7ull << 40) + 3) + vf(4, (1ull << 32) + 7),
       true,
       {.Version = 2, .Code = 7, .Id = 3}},
      {"padded varints of ten bytes", tag(8, 0) + unhex("81 80 80 80 80 80 80 80 80 00"), true, {.Id = 1}},
      {"the last of a repeated singular field wins",
       sid + lf(3, "other") + vf(8, 1) + vf(8, 2),
       true,
       {.Sid = "other", .Id = 2}},
      {"a later env key replaces an earlier one, value before key, missing parts empty",
       lf(15, lf(1, "k") + lf(2, "1")) + lf(15, lf(2, "2") + lf(1, "k")) + lf(15, lf(1, "nov")) +
           lf(15, lf(2, "nokey")) + lf(15, lf(1, "a") + lf(1, "b") + vf(3, 1) + lf(2, "v")),
       true,
       {.Env = {{"k", "2"}, {"nov", ""}, {"", "nokey"}, {"b", "v"}}}},
      {"file fields in any order, unknown ones skipped, any nonzero dir is true",
       lf(16, vf(4, 10) + vf(9, 1) + vf(2, 2) + lf(1, "\x80"s) + vf(3, 1)),
       true,
       {.Filelist = {{"\x80"s, true, 1, 10}}}},
      {"known field with another wire type is skipped as unknown",
       vf(3, 1) + f32(1) + lf(2, var(4)) + gf(8, vf(1, 1)) + f64(16) + vf(14, 1) + vf(15, 1) + lf(17, var(80)) +
           vf(8, 3),
       true,
       {.Id = 3}},
      {"groups nested 100 deep", nestGroups(100) + sid, true, {.Sid = "sid"}},
      {"a group inside a file", lf(16, gf(5, vf(1, 1)) + lf(1, "f")), true, {.Filelist = {{"f"}}}},
      {"groups nested 101 deep", sid + nestGroups(101) + vf(8, 1), false, {.Sid = "sid"}},
      {"groups nested 100 deep inside a file", sid + lf(16, nestGroups(100)), false, {.Sid = "sid"}},
      {"field number 0", sid + vf(0, 1), false, {.Sid = "sid"}},
      {"field number 0 inside a group", gf(20, vf(0, 1)) + sid, false, {}},
      {"end group with nothing open", sid + tag(21, 4) + vf(8, 1), false, {.Sid = "sid"}},
      {"end group of another field", sid + tag(21, 3) + tag(22, 4), false, {.Sid = "sid"}},
      {"group left open", sid + tag(21, 3) + vf(1, 1), false, {.Sid = "sid"}},
      {"wire type 6", sid + tag(20, 6), false, {.Sid = "sid"}},
      {"wire type 7", sid + tag(20, 7) + vf(8, 1), false, {.Sid = "sid"}},
      {"varint of eleven bytes", sid + tag(8, 0) + std::string(10, '\x80') + "\x01"s, false, {.Sid = "sid"}},
      {"tag of six bytes", sid + "\x88\x80\x80\x80\x80\x00"s, false, {.Sid = "sid"}},
      {"length of six bytes", sid + tag(5, 2) + "\x81\x80\x80\x80\x80\x00"s + "d", false, {.Sid = "sid"}},
      {"length of 2^32 does not wrap to 0", sid + tag(5, 2) + "\x80\x80\x80\x80\x10"s, false, {.Sid = "sid"}},
      {"length past the end", sid + tag(5, 2) + var(10) + "short", false, {.Sid = "sid"}},
      {"fixed32 past the end", sid + tag(20, 5) + "abc", false, {.Sid = "sid"}},
      {"a broken file record is dropped and ends the walk",
       lf(16, lf(1, "a")) + vf(8, 2) + lf(16, lf(1, "b") + tag(0, 0)) + sid,
       false,
       {.Id = 2, .Filelist = {{"a"}}}},
      {"a broken env record is dropped and ends the walk",
       vf(8, 2) + lf(15, lf(1, "k") + tag(3, 7)) + sid,
       false,
       {.Id = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VakuMessage got;
    got.Data = "stale";  // decoding starts from a reset record
    EXPECT_EQ(VakuMessageDecode(c.in, got), c.ok);
    // For refused input expectAgreement does not compare whole records, so this line is what pins
    // the partial result.
    EXPECT_EQ(got, c.want);
    expectAgreement(c.in);
  }
}

// Cut a full record after every byte: the fields wholly before the cut are
// kept, and only a cut on a field boundary decodes cleanly.
TEST(VakuCodec, TruncationKeepsTheFieldsBeforeTheCut) {
  // All 15 singular fields are nonzero or nonempty; a zero one would be left out of the encoding
  // and upset the boundary count below.
  const VakuMessage full{.Version = 2,
                         .Type = VakuMessage_DOWNFILE,
                         .Sid = "0123456789abcdef0123456789abcdef",
                         .Code = -3,
                         .Data = std::string(200, 'd'),
                         .Name = "na\xffme",
                         .Size = 70000,
                         .Id = 1023,
                         .Err = -8,
                         .Username = "root",
                         .Password = "pw",
                         .StdOut = "out",
                         .StdErr = "\xfe",
                         .Params = {"-l", "", "\xc0"},
                         .Env = {{"PATH", "/bin"}, {"EMPTY", ""}},
                         .Filelist = {{"\xe2\x82", true, 1529335212, 4096}, {}},
                         .Cols = 132,
                         .Rows = 43};
  const std::string bytes = VakuMessageInit(full);

  // Field boundaries found by libprotobuf's own reader.
  std::vector<size_t> boundaries{0};
  {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // ReadTag returns 0 at the end of the input, which ends the loop; the assertion after it
    // confirms that this was the real end.
    while (uint32_t t = in.ReadTag()) {
      ASSERT_TRUE(google::protobuf::internal::WireFormatLite::SkipField(&in, t));
      boundaries.push_back(in.CurrentPosition());
    }
  }
  ASSERT_EQ(boundaries.back(), bytes.size());
  // The leading 1 is offset 0, so 23 boundaries enclose 22 fields.
  ASSERT_EQ(boundaries.size(), 1 + 15 + 3 + 2 + 2u);  // singular fields, params, env, files

  // Index of the last boundary at or before the cut; it only grows, as the cuts do. Version is the
  // two bytes 08 02: at cut 1 `whole` is still 0 and decoding must fail, at cut 2 it becomes 1 and
  // decoding must succeed.
  size_t whole = 0;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut) ++whole;
    // The reference is libprotobuf's reading of the whole fields alone, without the partial one.
    raw::vaku_message pb;
    ASSERT_TRUE(pb.ParseFromString(bytes.substr(0, boundaries[whole])));
    // An allocation of exactly the prefix, so that AddressSanitizer sees a read past the cut.
    const std::vector<char> copy(bytes.begin(), bytes.begin() + cut);
    const std::string_view prefix(copy.data(), cut);
    VakuMessage got;
    ASSERT_EQ(VakuMessageDecode(prefix, got), cut == boundaries[whole]) << cut;
    ASSERT_EQ(got, fromPb(pb)) << cut;
    VakuRoute r = VakuRouteDecode(prefix);
    ASSERT_EQ(r.type, got.Type);
    ASSERT_EQ(r.sid, got.Sid);
    ASSERT_EQ(r.id, got.Id);
  }
  VakuMessage got;
  ASSERT_TRUE(VakuMessageDecode(bytes, got));
  EXPECT_EQ(got, full);
}

// Records with valid UTF-8 strings through the real schema: libprotobuf writes
// the bytes we write, reads what we write, and we read what it writes.
TEST(VakuCodec, AgreesWithLibprotobufOnRandomRecords) {
  // UTF-8 is required here because the strings pass through vaku_message, whose string fields are
  // meant for text; the raw twin takes any bytes.
  Gen gen{std::mt19937_64(20180618), true};
  for (int i = 0; i < 3000; ++i) {
    const VakuMessage m = gen.record();
    const std::string ours = VakuMessageInit(m);
    const vaku_message pb = toPb<vaku_message>(m);
    const std::string theirs = pbEncode(pb);
    ASSERT_TRUE(sameBytes(ours, theirs)) << describe(m);
    vaku_message parsed;
    ASSERT_TRUE(parsed.ParseFromString(ours)) << hex(ours);
    ASSERT_EQ(fromPb(parsed), m);
    VakuMessage decoded;
    // Each decoder reads the other side's output, so the check does not rest on the bytes being
    // equal.
    ASSERT_TRUE(VakuMessageDecode(theirs, decoded));
    ASSERT_EQ(decoded, m);
  }
}

// Arbitrary bytes in strings, then damaged encodings and streams of random
// fields: accepted and refused exactly where libprotobuf's parser of the
// bytes-typed schema accepts and refuses, with the same record, and the
// routing fields always those of the full decoder.
TEST(VakuCodec, AgreesWithLibprotobufOnDamagedInputs) {
  Gen gen{std::mt19937_64(1529335212), false};
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const VakuMessage m = gen.record();
    const std::string bytes = VakuMessageInit(m);
    // The undamaged encoding is compared first, so a later disagreement comes from the damage.
    ASSERT_TRUE(sameBytes(bytes, pbEncode(toPb<raw::vaku_message>(m))));
    for (int j = 0; j < 3; ++j) {
      const std::string in = gen.mutate(bytes);
      // Stops at the first disagreement instead of reporting thousands.
      ASSERT_NO_FATAL_FAILURE(expectAgreement(in));
      raw::vaku_message pb;
      // Adds 1 for each damaged record libprotobuf accepts, out of 4000 * 3 = 12000. The random
      // field streams below are not counted.
      accepted += pb.ParseFromString(in);
    }
    ASSERT_NO_FATAL_FAILURE(expectAgreement(gen.fields(0)));
  }
  // Both outcomes must have been exercised in earnest.
  EXPECT_GT(accepted, 2000);
  EXPECT_LT(accepted, 10000);
}

TEST(VakuRoute, ReadsInPlaceWithoutAllocating) {
  VakuMessage m{.Version = 2,
                .Type = VakuMessage_UPFILE,
                .Sid = std::string(32, 'a'),
                .Code = VakuMessage_FILEDATA,
                .Data = std::string(1 << 20, 'x'),
                .Id = 77,
                .Params = {"a", "b"},
                .Env = {{"k", "v"}},
                .Filelist = {{"f", true, 1, 2}}};
  // The unknown fixed64 field and group at the end make the walk skip those wire types too.
  // `bytes` must outlive `r`, whose sid points into it.
  const std::string bytes = VakuMessageInit(m) + f64(40) + gf(41, lf(1, "x"));
  // Read after the input is built, so that only the decoding lies between the two readings.
  const long before = allocations;
  const VakuRoute r = VakuRouteDecode(bytes);
  EXPECT_EQ(allocations - before, 0);
  EXPECT_EQ(r.type, VakuMessage_UPFILE);
  EXPECT_EQ(r.sid, m.Sid);
  EXPECT_EQ(r.id, 77u);
  // The view must lie inside the input, which shows that sid was not copied elsewhere.
  EXPECT_GE(r.sid.data(), bytes.data());
  EXPECT_LE(r.sid.data() + r.sid.size(), bytes.data() + bytes.size());
}

}  // namespace

#include "vaku/vaku.hpp"

#include <bit>
#include <cstring>

const std::map<int32_t, std::string> VakuMessage_Type_name = {
    {0, "UNKNOWN"},  {1, "LOGIN"},   {2, "LOGINACK"}, {3, "LOGOUT"}, {4, "TTY"},      {5, "UPFILE"},
    {6, "DOWNFILE"}, {7, "COMMAND"}, {8, "WINSIZE"},  {9, "FLOW"},   {10, "DETACH"},  {11, "ATTACH"},
    {12, "TOKEN"},   {13, "SHARE"},  {14, "UNSHARE"}, {15, "WATCH"}, {16, "VIEWERS"},
};
const std::map<std::string, int32_t> VakuMessage_Type_value = {
    {"UNKNOWN", 0},  {"LOGIN", 1},   {"LOGINACK", 2}, {"LOGOUT", 3}, {"TTY", 4},      {"UPFILE", 5},
    {"DOWNFILE", 6}, {"COMMAND", 7}, {"WINSIZE", 8},  {"FLOW", 9},   {"DETACH", 10},  {"ATTACH", 11},
    {"TOKEN", 12},   {"SHARE", 13},  {"UNSHARE", 14}, {"WATCH", 15}, {"VIEWERS", 16},
};
const std::map<int32_t, std::string> VakuMessage_LoginCode_name = {{0, "OK"}, {1, "OFFLINE"}, {2, "GONE"}};
const std::map<std::string, int32_t> VakuMessage_LoginCode_value = {{"OK", 0}, {"OFFLINE", 1}, {"GONE", 2}};
const std::map<int32_t, std::string> VakuMessage_FileCode_name = {
    {0, "START"}, {1, "RATELIMIT"}, {2, "FILEDATA"}, {3, "CANCELED"}, {4, "END"},
};
const std::map<std::string, int32_t> VakuMessage_FileCode_value = {
    {"START", 0}, {"RATELIMIT", 1}, {"FILEDATA", 2}, {"CANCELED", 3}, {"END", 4},
};
const std::map<int32_t, std::string> VakuMessage_CommandErr_name = {
    {0, "NONE"},    {1, "TIMEOUT"},     {2, "NOTFOUND"},     {3, "READ"},           {4, "PERMISSION"},
    {5, "SYSCALL"}, {6, "DEV_OFFLINE"}, {7, "CMD_REQUIRED"}, {8, "DEVID_REQUIRED"},
};
const std::map<std::string, int32_t> VakuMessage_CommandErr_value = {
    {"NONE", 0},    {"TIMEOUT", 1},     {"NOTFOUND", 2},     {"READ", 3},           {"PERMISSION", 4},
    {"SYSCALL", 5}, {"DEV_OFFLINE", 6}, {"CMD_REQUIRED", 7}, {"DEVID_REQUIRED", 8},
};

namespace {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
  kNotKnown = 8,  // marks a field number the record does not declare
};

// Nesting of records and groups that the reader follows; libprotobuf's
// default recursion limit, so that both accept the same inputs.
constexpr int kMaxDepth = 100;

// ---------------------------------------------------------------- encoding

constexpr size_t varintSize(uint64_t v) { return (std::bit_width(v | 1) + 6) / 7; }

// Negative int32 values go out sign-extended to 64 bits (ten bytes).
constexpr uint64_t widen(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Counts bytes on the first pass; the second pass writes exactly that many.
struct SizeOut {
  size_t n = 0;
  void varint(uint64_t v) { n += varintSize(v); }
  void raw(std::string_view s) { n += s.size(); }
};

struct WriteOut {
  char* p;
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void raw(std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

template <class Out>
void putTag(Out& o, uint32_t field, WireType wt) {
  o.varint(uint64_t{field} << 3 | wt);
}

template <class Out>
void putVarint(Out& o, uint32_t field, uint64_t v) {
  if (v == 0) return;
  putTag(o, field, kVarint);
  o.varint(v);
}

// Writes the field even when empty: list elements and map entries always are.
template <class Out>
void putBytesAlways(Out& o, uint32_t field, std::string_view s) {
  putTag(o, field, kLength);
  o.varint(s.size());
  o.raw(s);
}

template <class Out>
void putBytes(Out& o, uint32_t field, std::string_view s) {
  if (!s.empty()) putBytesAlways(o, field, s);
}

template <class Out>
void putFile(Out& o, const VakuMessage_File& f) {
  putBytes(o, 1, f.Name);
  putVarint(o, 2, f.Dir ? 1 : 0);
  putVarint(o, 3, f.Mtime);
  putVarint(o, 4, f.Size);
}

template <class Out>
void putEnvEntry(Out& o, const std::string& key, const std::string& value) {
  putBytesAlways(o, 1, key);
  putBytesAlways(o, 2, value);
}

// A nested record: tag, its length (sized by a first pass), then its fields.
template <class Out, class Put>
void putNested(Out& o, uint32_t field, Put put) {
  SizeOut size;
  put(size);
  putTag(o, field, kLength);
  o.varint(size.n);
  put(o);
}

template <class Out>
void putMessage(Out& o, const VakuMessage& m) {
  putVarint(o, 1, m.Version);
  putVarint(o, 2, widen(m.Type));
  putBytes(o, 3, m.Sid);
  putVarint(o, 4, widen(m.Code));
  putBytes(o, 5, m.Data);
  putBytes(o, 6, m.Name);
  putVarint(o, 7, m.Size);
  putVarint(o, 8, m.Id);
  putVarint(o, 9, widen(m.Err));
  putBytes(o, 10, m.Username);
  putBytes(o, 11, m.Password);
  putBytes(o, 12, m.StdOut);
  putBytes(o, 13, m.StdErr);
  for (const auto& p : m.Params) putBytesAlways(o, 14, p);
  for (const auto& e : m.Env) putNested(o, 15, [&](auto& out) { putEnvEntry(out, e.first, e.second); });
  for (const auto& f : m.Filelist) putNested(o, 16, [&](auto& out) { putFile(out, f); });
  putVarint(o, 17, m.Cols);
  putVarint(o, 18, m.Rows);
}

// ---------------------------------------------------------------- decoding
//
// The reader follows libprotobuf's parser wherever inputs differ: varints of
// up to ten bytes cut to the field's width, tags of up to five bytes, lengths
// below 2^31, a known field arriving with another wire type skipped like an
// unknown one, groups skipped to their matching end, field number 0 and
// stray end-group tags a fault. A fault stops the walk; whole fields read
// before it stay. Strings and nested records are all or nothing.

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  explicit Reader(std::string_view s) : p(reinterpret_cast<const uint8_t*>(s.data())), end(p + s.size()) {}

  bool atEnd() const { return p == end; }

  bool varint(uint64_t& v) {
    if (p != end && *p < 0x80) {
      v = *p++;
      return true;
    }
    uint64_t r = 0;
    for (int i = 0; i < 10 && p != end; ++i) {
      uint8_t b = *p++;
      r |= uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) {
        v = r;
        return true;
      }
    }
    return false;
  }

  bool tag(uint32_t& t) {
    if (p != end && *p < 0x80) {
      t = *p++;
      return true;
    }
    uint32_t r = 0;
    for (int i = 0; i < 5 && p != end; ++i) {
      uint8_t b = *p++;
      r |= uint32_t{b & 0x7fu} << (7 * i);  // bits past 32 fall away
      if (b < 0x80) {
        t = r;
        return true;
      }
    }
    return false;
  }

  bool bytes(std::string_view& s) {
    uint32_t n = 0;
    if (p != end && *p < 0x80) {
      n = *p++;
    } else {
      for (int i = 0;; ++i) {
        if (p == end) return false;
        uint8_t b = *p++;
        if (i == 4 && b >= 0x08) return false;  // 2 GiB or more, or a sixth byte
        n |= uint32_t{b & 0x7fu} << (7 * i);
        if (b < 0x80) break;
      }
    }
    if (n > static_cast<size_t>(end - p)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }

  bool fixed(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }

  // Skips one field whose tag has been read; `depth` is the nesting left.
  bool skip(uint32_t tag, int depth) {
    if ((tag >> 3) == 0) return false;
    switch (tag & 7) {
      case kVarint: {
        uint64_t v;
        return varint(v);
      }
      case kFixed64:
        return fixed(8);
      case kLength: {
        std::string_view s;
        return bytes(s);
      }
      case kStartGroup:
        return depth > 0 && skipGroup(tag, depth - 1);
      case kFixed32:
        return fixed(4);
      default:
        return false;
    }
  }

  bool skipGroup(uint32_t startTag, int depth) {
    while (!atEnd()) {
      uint32_t t;
      if (!tag(t)) return false;
      if ((t & 7) == kEndGroup) return t == startTag + 1;
      if (!skip(t, depth)) return false;
    }
    return false;
  }
};

// Walks one record. `Fields` names the wire type of each field it knows
// (`wire`) and takes their values (`varint`, `bytes`); a false from `bytes`
// (a broken nested record) is a fault.
template <class Fields>
bool walk(std::string_view in, int depth, Fields& f) {
  Reader r(in);
  while (!r.atEnd()) {
    uint32_t tag;
    if (!r.tag(tag)) return false;
    uint32_t field = tag >> 3;
    WireType wt = Fields::wire(field);
    if (wt != (tag & 7)) {
      if (!r.skip(tag, depth)) return false;
    } else if (wt == kVarint) {
      uint64_t v;
      if (!r.varint(v)) return false;
      f.varint(field, v);
    } else {
      std::string_view s;
      if (!r.bytes(s) || !f.bytes(field, s, depth)) return false;
    }
  }
  return true;
}

constexpr WireType kMessageWire[] = {
    kNotKnown,                             // 0
    kVarint,   kVarint, kLength, kVarint,  // version type sid code
    kLength,   kLength, kVarint, kVarint,  // data name size id
    kVarint,   kLength, kLength, kLength,  // err username password std_out
    kLength,   kLength, kLength, kLength,  // std_err params env filelist
    kVarint,   kVarint,                    // cols rows
};

struct MessageWire {
  static WireType wire(uint32_t field) { return field < std::size(kMessageWire) ? kMessageWire[field] : kNotKnown; }
};

struct FileWire {
  static WireType wire(uint32_t field) {
    if (field == 1) return kLength;
    return field >= 2 && field <= 4 ? kVarint : kNotKnown;
  }
};

struct EnvEntryWire {
  static WireType wire(uint32_t field) { return field == 1 || field == 2 ? kLength : kNotKnown; }
};

struct FileFields : FileWire {
  VakuMessage_File& f;
  void varint(uint32_t field, uint64_t v) {
    if (field == 2)
      f.Dir = v != 0;
    else if (field == 3)
      f.Mtime = v;
    else
      f.Size = v;
  }
  bool bytes(uint32_t, std::string_view s, int) {
    f.Name.assign(s);
    return true;
  }
};

struct EnvEntryFields : EnvEntryWire {
  std::string key, value;
  void varint(uint32_t, uint64_t) {}
  bool bytes(uint32_t field, std::string_view s, int) {
    (field == 1 ? key : value).assign(s);
    return true;
  }
};

// Checks a nested record without keeping anything.
template <class Wire>
struct CheckFields : Wire {
  void varint(uint32_t, uint64_t) {}
  bool bytes(uint32_t, std::string_view, int) { return true; }
};

template <class Fields>
bool walkNested(std::string_view in, int depth, Fields& f) {
  return depth > 0 && walk(in, depth - 1, f);
}

struct MessageFields : MessageWire {
  VakuMessage& m;

  void varint(uint32_t field, uint64_t v) {
    auto v32 = static_cast<uint32_t>(v);
    auto i32 = static_cast<int32_t>(v32);
    switch (field) {
      case 1:
        m.Version = v32;
        break;
      case 2:
        m.Type = static_cast<VakuMessage_Type>(i32);
        break;
      case 4:
        m.Code = i32;
        break;
      case 7:
        m.Size = v32;
        break;
      case 8:
        m.Id = v32;
        break;
      case 9:
        m.Err = i32;
        break;
      case 17:
        m.Cols = v32;
        break;
      case 18:
        m.Rows = v32;
        break;
    }
  }

  bool bytes(uint32_t field, std::string_view s, int depth) {
    switch (field) {
      case 3:
        m.Sid.assign(s);
        break;
      case 5:
        m.Data.assign(s);
        break;
      case 6:
        m.Name.assign(s);
        break;
      case 10:
        m.Username.assign(s);
        break;
      case 11:
        m.Password.assign(s);
        break;
      case 12:
        m.StdOut.assign(s);
        break;
      case 13:
        m.StdErr.assign(s);
        break;
      case 14:
        m.Params.emplace_back(s);
        break;
      case 15: {
        EnvEntryFields e;
        if (!walkNested(s, depth, e)) return false;
        m.Env.insert_or_assign(std::move(e.key), std::move(e.value));
        break;
      }
      case 16: {
        FileFields f{{}, m.Filelist.emplace_back()};
        if (!walkNested(s, depth, f)) {
          m.Filelist.pop_back();
          return false;
        }
        break;
      }
    }
    return true;
  }
};

// Keeps the routing fields; nested records are still checked so that a fault
// inside one ends the walk where the full decoder's ends.
struct RouteFields : MessageWire {
  VakuRoute& r;

  void varint(uint32_t field, uint64_t v) {
    if (field == 2)
      r.type = static_cast<VakuMessage_Type>(static_cast<int32_t>(v));
    else if (field == 8)
      r.id = static_cast<uint32_t>(v);
  }

  bool bytes(uint32_t field, std::string_view s, int depth) {
    if (field == 3) {
      r.sid = s;
    } else if (field == 15) {
      CheckFields<EnvEntryWire> e;
      return walkNested(s, depth, e);
    } else if (field == 16) {
      CheckFields<FileWire> f;
      return walkNested(s, depth, f);
    }
    return true;
  }
};

}  // namespace

std::string VakuMessageInit(const VakuMessage& msg) {
  SizeOut size;
  putMessage(size, msg);
  std::string out(size.n, '\0');
  WriteOut w{out.data()};
  putMessage(w, msg);
  return out;
}

bool VakuMessageDecode(std::string_view bytes, VakuMessage& msg) {
  msg.Reset();
  MessageFields f{{}, msg};
  return walk(bytes, kMaxDepth, f);
}

VakuRoute VakuRouteDecode(std::string_view bytes) {
  VakuRoute route;
  RouteFields f{{}, route};
  walk(bytes, kMaxDepth, f);
  return route;
}

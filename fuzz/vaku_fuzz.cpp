// The message codec: any bytes decode without fault, the routing reader
// agrees with the full decoder, libprotobuf accepts exactly what we accept
// and reads the same record, and encoding a decoded record is stable.

#include <cstdint>
#include <string>

#include "check.hpp"
#include "vaku/vaku.hpp"
#include "vaku_raw.pb.h"

namespace {

VakuMessage fromPb(const raw::vaku_message& p) {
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
  for (const auto& e : p.env()) m.Env.insert_or_assign(e.key(), e.value());  // later entries replace earlier
  for (const auto& f : p.filelist()) m.Filelist.push_back({f.name(), f.dir(), f.mtime(), f.size()});
  m.Cols = p.cols();
  m.Rows = p.rows();
  return m;
}

void check(bool ok, const char* what) {
  if (!ok) failFuzz("vaku", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  VakuMessage m;
  const bool ok = VakuMessageDecode(in, m);

  VakuRoute route = VakuRouteDecode(in);
  check(route.type == m.Type && route.sid == m.Sid && route.id == m.Id, "the routing fields differ from the decoder's");

  raw::vaku_message pb;
  const bool pbOk = pb.ParseFromArray(data, static_cast<int>(size));
  check(ok == pbOk, ok ? "accepted what libprotobuf refuses" : "refused what libprotobuf accepts");
  if (ok) check(m == fromPb(pb), "read another record than libprotobuf");

  // Whatever was read, even before a fault, encodes and reads back the same.
  const std::string bytes = VakuMessageInit(m);
  VakuMessage again;
  check(VakuMessageDecode(bytes, again), "refused its own encoding");
  check(again == m, "encode then decode changed the record");
  check(VakuMessageInit(again) == bytes, "encoding is not stable");
  return 0;
}

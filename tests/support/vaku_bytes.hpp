#pragma once
// Messages as the tests send and expect them: the schema's bytes with
// version 2, as every peer writes it.

#include <cstdint>
#include <string>

#include "vaku/vaku.hpp"

inline std::string enc(VakuMessage_Type type, const std::string& sid, std::string data = {}, int32_t code = 0) {
  VakuMessage m;
  m.Version = 2;
  m.Type = type;
  m.Sid = sid;
  m.Data = std::move(data);
  m.Code = code;
  return VakuMessageInit(m);
}

// What the bytes decode to; a partial decode as far as it went.
inline VakuMessage dec(const std::string& bytes) {
  VakuMessage m;
  VakuMessageDecode(bytes, m);
  return m;
}

#pragma once
// The one message record of the device/browser protocol and its wire codec.
// This folder (vaku/) is the schema and its codec alone; it includes nothing
// of the project.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

enum VakuMessage_Type : int32_t {
  VakuMessage_UNKNOWN = 0,
  VakuMessage_LOGIN = 1,
  VakuMessage_LOGINACK = 2,
  VakuMessage_LOGOUT = 3,
  VakuMessage_TTY = 4,
  VakuMessage_UPFILE = 5,
  VakuMessage_DOWNFILE = 6,
  VakuMessage_COMMAND = 7,
  VakuMessage_WINSIZE = 8,
  VakuMessage_FLOW = 9,  // an extension: only to devices that announced it
  // The `resume` extension: only between peers that announced it.
  VakuMessage_DETACH = 10,  // to a device: keep the session, its user is gone for now
  VakuMessage_ATTACH = 11,  // to a device: a user is back; from a page: which session it wants
  VakuMessage_TOKEN = 12,   // to a page: the resume token and the grace period
  // The `view` extension: read-only viewers, only with pages that announced it.
  VakuMessage_SHARE = 13,    // owner's page <-> server: an invitation asked for, and made
  VakuMessage_UNSHARE = 14,  // owner's page <-> server: an invitation revoked, or over
  VakuMessage_WATCH = 15,    // from a viewer's page, first: the invitation it holds
  VakuMessage_VIEWERS = 16,  // to the owner's page: its viewers, and who joined or left
};

// VIEWERS' code: what changed.
enum VakuMessage_ViewersCode : int32_t {
  VakuMessage_LISTED = 0,
  VakuMessage_JOINED = 1,
  VakuMessage_LEFT = 2,
};

// FLOW's code: the relay asks a device to hold back, or go on with, one session's output.
enum VakuMessage_FlowCode : int32_t {
  VakuMessage_RESUME = 0,
  VakuMessage_PAUSE = 1,
};

enum VakuMessage_LoginCode : int32_t {
  VakuMessage_OK = 0,
  VakuMessage_OFFLINE = 1,
  VakuMessage_GONE = 2,  // an extension: the session asked for cannot be resumed
};

enum VakuMessage_FileCode : int32_t {
  VakuMessage_START = 0,
  VakuMessage_RATELIMIT = 1,
  VakuMessage_FILEDATA = 2,
  VakuMessage_CANCELED = 3,
  VakuMessage_END = 4,
};

enum VakuMessage_CommandErr : int32_t {
  VakuMessage_NONE = 0,
  VakuMessage_TIMEOUT = 1,
  VakuMessage_NOTFOUND = 2,
  VakuMessage_READ = 3,
  VakuMessage_PERMISSION = 4,
  VakuMessage_SYSCALL = 5,
  VakuMessage_DEV_OFFLINE = 6,
  VakuMessage_CMD_REQUIRED = 7,
  VakuMessage_DEVID_REQUIRED = 8,
};

// Value-to-name and name-to-value tables of the four enums.
extern const std::map<int32_t, std::string> VakuMessage_Type_name;
extern const std::map<std::string, int32_t> VakuMessage_Type_value;
extern const std::map<int32_t, std::string> VakuMessage_LoginCode_name;
extern const std::map<std::string, int32_t> VakuMessage_LoginCode_value;
extern const std::map<int32_t, std::string> VakuMessage_FileCode_name;
extern const std::map<std::string, int32_t> VakuMessage_FileCode_value;
extern const std::map<int32_t, std::string> VakuMessage_CommandErr_name;
extern const std::map<std::string, int32_t> VakuMessage_CommandErr_value;

// One entry of a directory listing.
struct VakuMessage_File {
  std::string Name;
  bool Dir = false;
  uint64_t Mtime = 0;
  uint64_t Size = 0;

  const std::string& GetName() const { return Name; }
  bool GetDir() const { return Dir; }
  uint64_t GetMtime() const { return Mtime; }
  uint64_t GetSize() const { return Size; }
  void Reset() { *this = VakuMessage_File{}; }
  bool operator==(const VakuMessage_File&) const = default;
};

// One decoded message. Strings hold arbitrary bytes (never checked for UTF-8).
struct VakuMessage {
  uint32_t Version = 0;
  VakuMessage_Type Type = VakuMessage_UNKNOWN;  // open: any int32 is kept as is
  std::string Sid;
  int32_t Code = 0;
  std::string Data;
  std::string Name;
  uint32_t Size = 0;
  uint32_t Id = 0;
  int32_t Err = 0;
  std::string Username;
  std::string Password;
  std::string StdOut;
  std::string StdErr;
  std::vector<std::string> Params;
  std::map<std::string, std::string> Env;
  std::vector<VakuMessage_File> Filelist;
  uint32_t Cols = 0;
  uint32_t Rows = 0;

  uint32_t GetVersion() const { return Version; }
  VakuMessage_Type GetType() const { return Type; }
  const std::string& GetSid() const { return Sid; }
  int32_t GetCode() const { return Code; }
  const std::string& GetData() const { return Data; }
  const std::string& GetName() const { return Name; }
  uint32_t GetSize() const { return Size; }
  uint32_t GetId() const { return Id; }
  int32_t GetErr() const { return Err; }
  const std::string& GetUsername() const { return Username; }
  const std::string& GetPassword() const { return Password; }
  const std::string& GetStdOut() const { return StdOut; }
  const std::string& GetStdErr() const { return StdErr; }
  const std::vector<std::string>& GetParams() const { return Params; }
  const std::map<std::string, std::string>& GetEnv() const { return Env; }
  const std::vector<VakuMessage_File>& GetFilelist() const { return Filelist; }
  uint32_t GetCols() const { return Cols; }
  uint32_t GetRows() const { return Rows; }
  void Reset() { *this = VakuMessage{}; }
  bool operator==(const VakuMessage&) const = default;
};

// Encodes in ascending field order, zero values left out.
std::string VakuMessageInit(const VakuMessage& msg);

// Fills `msg` (reset first) from `bytes`. Returns false on a truncated or
// malformed input; the fields read before the fault keep their values.
// Accepts what libprotobuf accepts: any field order, the last of repeated
// singular values, a later env key over an earlier one; unknown fields, and
// known ones with another wire type, are skipped. No UTF-8 check.
bool VakuMessageDecode(std::string_view bytes, VakuMessage& msg);

// The fields the broker routes by, read without copying the payload and
// without allocating. `sid` points into the decoded bytes. For every input the
// three fields equal those that VakuMessageDecode yields.
struct VakuRoute {
  VakuMessage_Type type = VakuMessage_UNKNOWN;
  std::string_view sid;
  uint32_t id = 0;
};
VakuRoute VakuRouteDecode(std::string_view bytes);

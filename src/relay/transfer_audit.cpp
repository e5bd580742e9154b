#include "common/audit.hpp"
#include "relay/relay.hpp"
#include "vaku/vaku.hpp"

// A transfer starts with the user's START naming a file (an upload, or the
// fetch of a download) and ends with the device's END, or CANCELED from
// either side. Listings (a START with a file list or a name ending in
// "/") are not transfers.
void auditTransfer(const Connection& from, Connection& to, std::string_view bytes) {
  if (!audit.enabled()) return;
  const Connection& dev = from.info.isDev ? from : to;
  Connection& user = from.info.isDev ? to : const_cast<Connection&>(from);
  VakuMessage m;
  if (!VakuMessageDecode(bytes, m)) return;
  bool upload = m.Type == VakuMessage_UPFILE;
  TransferNote& t = user.transfer();
  std::lock_guard lock(t.mutex);
  switch (m.Code) {
    case VakuMessage_START:
      if (m.Name.empty() || m.Name.back() == '/' || !m.Filelist.empty()) return;
      if (from.info.isDev) return;  // the user's upload or fetch starts it
      t.active = true;
      t.upload = upload;
      t.name = m.Name;
      t.size = upload ? m.Size : 0;
      return;
    case VakuMessage_FILEDATA:
      if (t.active && !t.upload && from.info.isDev) t.size += m.Data.size();
      return;
    case VakuMessage_END:
    case VakuMessage_CANCELED:
      if (!t.active || t.upload != upload) return;
      if (m.Code == VakuMessage_END && !from.info.isDev) return;
      audit.record(AuditRecord("transfer")
                       .add("user", user.info.userName)
                       .add("device", dev.info.devid)
                       .add("direction", t.upload ? "upload" : "download")
                       .add("file", t.name)
                       .add("size", static_cast<int64_t>(t.size))
                       .add("outcome", m.Code == VakuMessage_END ? "ok" : "canceled"));
      t.active = false;
      return;
    default:
      return;
  }
}

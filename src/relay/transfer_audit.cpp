#include "common/audit.hpp"
#include "relay/relay.hpp"
#include "vaku/vaku.hpp"

// A transfer starts with the user's START naming a file (an upload, or the
// fetch of a download) and ends with the device's END, or CANCELED from
// either side. Listings (a START with a file list or a name ending in
// "/") are not transfers.
void auditTransfer(const Client& from, Client& to, std::string_view bytes) {
  if (!audit.enabled()) return;
  const Client& dev = from.isDev ? from : to;
  Client& user = from.isDev ? to : const_cast<Client&>(from);
  VakuMessage m;
  if (!VakuMessageDecode(bytes, m)) return;
  bool upload = m.Type == VakuMessage_UPFILE;
  TransferNote& t = user.transfer;
  std::lock_guard lock(t.mutex);
  switch (m.Code) {
    case VakuMessage_START:
      if (m.Name.empty() || m.Name.back() == '/' || !m.Filelist.empty()) return;
      if (from.isDev) return;  // the user's upload or fetch starts it
      t.active = true;
      t.upload = upload;
      t.name = m.Name;
      t.size = upload ? m.Size : 0;
      return;
    case VakuMessage_FILEDATA:
      if (t.active && !t.upload && from.isDev) t.size += m.Data.size();
      return;
    case VakuMessage_END:
    case VakuMessage_CANCELED:
      if (!t.active || t.upload != upload) return;
      if (m.Code == VakuMessage_END && !from.isDev) return;
      audit.record(AuditRecord("transfer")
                       .add("user", user.userName)
                       .add("device", dev.devid)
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

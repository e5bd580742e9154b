#pragma once
// Read-only viewers of a terminal session (docs/protocol.md, `view`): the
// owner's invitations, the viewers they let in, and the device's output to
// them. The broker's strand runs everything here but relayToViewers.

#include <memory>
#include <string>

#include "relay/broker.hpp"

class Connection;
struct Session;

// A viewer's join by the invitation it offered; false when refused (it has
// been answered GONE).
bool joinViewer(Broker::State& s, const std::shared_ptr<Connection>& viewer);
// A viewer gone: its LOGOUT, or its connection's end.
void viewerLeft(Broker::State& s, const std::shared_ptr<Connection>& viewer, const char* why);
// The owner's SHARE or UNSHARE, read by its reader.
void shareAsked(Broker::State& s, const std::string& data, const std::shared_ptr<Connection>& owner);
// A new connection of the session's owner (a resume) learns its viewers and live invitations.
void tellOwner(Session& session, const std::string& sid);
// The session ended: its viewers are closed, its invitations dropped.
void endViewing(Broker::State& s, Session& session, const std::string& sid);

// Under the session's mutex, with a message just relayed in it: the
// device's TTY goes to each viewer, the same bytes; the user's WINSIZE is
// kept for viewers that join and goes to those watching. A viewer never
// holds the device back; one past limits::sessionBacklog is closed.
// Callable from any task.
void noteForViewers(Session& session, bool fromDevice, const std::shared_ptr<const std::string>& data);

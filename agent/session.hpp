#pragma once
// One terminal session: its login prompt (or the given program) on its own
// pseudo-terminal, and the file transfers that run in the session's user's name.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "context.hpp"
#include "out_queue.hpp"
#include "screen.hpp"

struct VakuMessage;
class Upload;
class Download;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(AgentContext& ctx, std::string sid, std::shared_ptr<OutQueue> out,
          std::function<void(const std::string&)> onEnded);

  // Starts the terminal's login prompt, or the given program; false when it
  // could not be started.
  bool start();
  // Nobody has logged in yet at this session's login prompt.
  bool waitsForLogin() const { return ctx_.agentLogin && !user_ && !ended_; }
  void input(std::string data);
  void resize(std::uint32_t cols, std::uint32_t rows);
  // The server's FLOW: while paused the terminal's output is not read, so
  // the kernel's pty buffer holds the program back.
  void holdOutput(bool paused);
  // The server's DETACH and ATTACH (docs/protocol.md, `resume`): while
  // detached the program runs on and its output goes to the virtual screen
  // alone; an attach sends that screen, then the output as it comes.
  void detach();
  void attach();
  void upfile(VakuMessage& msg);
  void downfile(VakuMessage& msg);
  // Hangs the terminal up and stops every transfer; LOGOUT goes to the
  // server when `tellServer`. A second call does nothing.
  void end(bool tellServer);

 private:
  boost::asio::awaitable<void> pumpOutput();
  boost::asio::awaitable<void> watchProgram();
  boost::asio::awaitable<void> writeInput();
  boost::asio::awaitable<void> readReports();
  // The user whose rights file work runs with: the agent's own for a given
  // program, the one who logged in at the prompt otherwise; nullopt before.
  std::optional<Identity> fileUser();

  AgentContext& ctx_;
  std::string sid_;
  std::shared_ptr<OutQueue> out_;
  std::function<void(const std::string&)> onEnded_;
  boost::asio::posix::stream_descriptor master_;
  std::shared_ptr<ChildExit> program_;
  boost::asio::steady_timer grace_;  // after the program's end, for its last output
  std::string pendingInput_;
  bool writing_ = false;
  bool outputHeld_ = false;
  Screen screen_;
  bool attached_ = true;
  uint64_t attaches_ = 0;                    // output read before the latest attach is in its snapshot
  boost::asio::steady_timer outputResumed_;  // never expires; cancelled when the hold ends
  bool ended_ = false;
  std::optional<Identity> user_;
  bool refusalLogged_ = false;
  boost::asio::posix::stream_descriptor reports_;  // from the login child (login.hpp)
  std::shared_ptr<Upload> upload_;
  std::shared_ptr<Download> download_;
};

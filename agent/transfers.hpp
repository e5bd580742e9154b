#pragma once
// The agent's side of uploads, downloads and listings. The file work itself
// runs in a forked child with the rights of the session's user (worker.hpp);
// the agent only moves bytes between that child and the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "context.hpp"
#include "out_queue.hpp"

class Upload : public std::enable_shared_from_this<Upload> {
 public:
  // Starts the child that stores the file as uploadDir/<base>; null when that
  // failed, and the user has been sent UPFILE CANCELED.
  static std::shared_ptr<Upload> start(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid,
                                       const Identity& user, std::string base, std::uint32_t size);
  Upload(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, std::string base, std::uint32_t size);

  // The next chunk. More bytes than announced give the upload up.
  void data(std::string bytes);
  // The user's cancel, or the end of the session: unless every byte has come,
  // the child removes its temporary file and nothing is stored.
  void cancel();
  bool hasAllData() const { return received_ == size_; }

 private:
  boost::asio::awaitable<void> run();
  void stop(bool tellUser);

  AgentContext& ctx_;
  std::shared_ptr<OutQueue> out_;
  std::string sid_, base_;
  std::uint64_t size_, received_ = 0;
  std::deque<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
  std::shared_ptr<ChildExit> child_;
  boost::asio::posix::stream_descriptor pipe_;  // to the child's standard input
  boost::asio::steady_timer wake_;              // never expires; cancelled when there is news
};

class Download : public std::enable_shared_from_this<Download> {
 public:
  // Sends `path` as DOWNFILE FILEDATA pieces and END, or CANCELED when it
  // cannot be read.
  static std::shared_ptr<Download> start(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid,
                                         const Identity& user, std::string path);
  Download(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, std::string path);
  void cancel();

 private:
  boost::asio::awaitable<void> run();

  AgentContext& ctx_;
  std::shared_ptr<OutQueue> out_;
  std::string sid_, path_;
  bool stopped_ = false;
  std::shared_ptr<ChildExit> child_;
  boost::asio::posix::stream_descriptor pipe_;  // from the child's standard output
};

// Answers one listing request with DOWNFILE START; an empty listing when the
// directory cannot be read. Nothing is sent once `wanted` says false.
void startListing(AgentContext& ctx, std::shared_ptr<OutQueue> out, std::string sid, const Identity& user,
                  std::string dir, bool withParent, std::function<bool()> wanted);

// didir-agent: connects a Linux device to a didir server and serves its
// terminals, file transfers and commands.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <iostream>

#include "common/device_proof.hpp"
#include "common/version.hpp"
#include "containment.hpp"
#include "device.hpp"
#include "device_key.hpp"
#include "file_ops.hpp"
#include "link.hpp"
#include "log.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Nothing asynchronous happens before io.run() near the end: the coroutine and the signal handler
// only wait in the queue until then. Exit status 2 means a bad command line, 1 a failed -print-key
// or TLS setup.
int main(int argc, char** argv) {
  // Pipes made later must never land on 0, 1 or 2.
  int fd = ::open("/dev/null", O_RDWR);
  while (fd >= 0 && fd <= 2) fd = ::open("/dev/null", O_RDWR);
  // The first descriptor above 2 is one too many and is closed; the lower ones stay open on
  // /dev/null. With only 0 closed at the start, the opens give 0 and then, say, 3, and 3 is
  // closed.
  if (fd > 2) ::close(fd);

  AgentParse parsed = parseAgentOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << agentUsage(argv[0]);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << parsed.error << "\n" << agentUsage(argv[0]);
    return 2;
  }
  AgentOptions options = parsed.options;
  // Must come before the key is loaded: without -key, keyFile is empty until this call.
  fillDefaults(options);
  ::signal(SIGPIPE, SIG_IGN);

  std::string keyError;
  bool keyCreated = false;
  // A null key ends the program only for -print-key; otherwise the agent goes on without one and
  // logs keyError.
  std::shared_ptr<KeyHandle> key = KeyHandle::loadOrCreate(options.keyFile, keyError, keyCreated);
  if (options.printKey) {
    if (!key) {
      std::cerr << "cannot read or make the device key: " << keyError << "\n";
      return 1;
    }
    // The devid goes first, as the server's file takes it; a devid with a
    // blank in it cannot be enrolled, and the comment says whose key it is.
    std::cout << options.devid << " " << proof::keyText(key->publicRaw()) << " " << options.description << "\n";
    return 0;
  }
  // connectTarget reads this to add the proof parameter, so it is set before a URL is built.
  options.hasKey = key != nullptr;

  // Declared before the objects that use it, so it is destroyed after them. Only this thread runs
  // it, which OutQueue relies on for its unlocked state.
  asio::io_context io(1);
  Children children(io.get_executor());
  Identity own = ownIdentity();
  AgentContext ctx{io, options, options.program, options.program.empty(), own, children, key};

  // Stays null without -tls, and the agent is then given a null pointer.
  std::unique_ptr<asio::ssl::context> tls;
  if (options.tls) {
    try {
      tls = makeTlsContext(options);
    } catch (const std::exception& e) {
      agentLog("cannot set up TLS:", e.what());
      return 1;
    }
  }

  agentLog("didir-agent version:", didir_version());
  agentLog("device", "'" + options.devid + "'", "description", "'" + options.description + "'", "server",
           connectUrl(options));
  if (ctx.agentLogin) {
    agentLog("terminals: a login prompt checked with PAM service", "'" + options.pamService + "';",
             ::geteuid() == 0 ? "file transfers run as the user who logged in"
                              : "only " + own.name + " can log in, as the agent runs as that user");
  } else {
    std::string programText;
    for (const auto& a : options.program) programText += (programText.empty() ? "" : " ") + a;
    agentLog("terminal program:", programText, "(runs as " + own.name + ", and so do file transfers)");
  }
  if (key)
    agentLog(keyCreated ? "made the device key" : "device key", options.keyFile + ";",
             "enroll it on the server with the line of didir-agent -print-key");
  else
    agentLog("no device key (" + keyError + "): a server with -devices will refuse this device");
  agentLog("commands are contained", Containment::shared()->describe());
  if (int removed = removeStaleUploads()) agentLog("removed", removed, "unfinished uploads left by a killed agent");
  if (options.skipVerify)
    agentLog(
        "WARNING: -dangerously-skip-tls-verify: the server's certificate is not checked; anyone on the way can "
        "read and change this device's traffic");

  Agent agent(ctx, tls.get());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await agent.run();
        } catch (...) {
          // asio::detached discards an exception, so it is logged here or lost.
          agentLog("stopped by an error:", exceptionText(std::current_exception()));
        }
        // The pending signal wait would otherwise keep io.run() from returning once the agent has
        // ended.
        io.stop();
      },
      asio::detached);

  asio::signal_set stop(io, SIGINT, SIGTERM);
  asio::steady_timer forceStop(io);
  stop.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    agentLog("signal", sig, "received: ending sessions and closing the connection");
    agent.shutdown();
    // If agent.run() ends within these two seconds, its coroutine stops the loop first; otherwise
    // this timer does.
    forceStop.expires_after(2s);
    forceStop.async_wait([&](const boost::system::error_code& tec) {
      if (!tec) io.stop();
    });
  });
  io.run();
  return 0;
}

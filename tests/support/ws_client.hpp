#pragma once
// A WebSocket client for tests, with a bound on every wait. Each client runs
// its own I/O thread; the calls below are made from the test's thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using namespace std::chrono_literals;

// The bytes of a WebSocket handshake for `target` ("/ws?..."), for tests that
// speak the protocol by hand; with `cookie` ("sid=…"), and an Origin to match.
std::string wsUpgradeRequest(const std::string& target, const std::string& cookie = {});

// Whether the server takes `query` as a device's: its first "device" is "1".
bool isDeviceQuery(const std::string& query);

struct WsIncoming {
  bool text = false;
  std::string data;
};

// What a refused handshake got back.
struct WsRefusal {
  int status = 0;  // 0: no HTTP answer
  std::string body;
  std::string error;
};

class WsClient {
 public:
  struct Options {
    // Read and queue messages as they come, answering pings. Off: nothing is
    // read, and so no ping answered, except inside next() and waitClosed().
    bool readInBackground = true;
    int receiveBuffer = 0;                   // SO_RCVBUF set before connecting; 0: the system's
    int sendBuffer = 0;                      // SO_SNDBUF likewise
    std::chrono::milliseconds timeout = 5s;  // connect and handshake
    // A user's connection (no "device=1") logs in as the test user first and
    // sends its cookie with an Origin naming the server; off, only `cookie`
    // and `origin` are sent, when set.
    bool login = true;
    std::string cookie;
    std::string origin;
    bool tls = false;  // wss: TLS without a certificate check, as the server is the test's own
  };

  // Opens ws://127.0.0.1:port/ws?query (wss:// with `tls`); `query` is sent as given. Null when
  // the handshake failed, with the reason in `refusal`.
  static std::unique_ptr<WsClient> connect(int port, const std::string& query, Options options,
                                           WsRefusal* refusal = nullptr);
  static std::unique_ptr<WsClient> connect(int port, const std::string& query) {
    return connect(port, query, Options{});
  }
  ~WsClient();  // resets the connection
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends one message and waits until it is written.
  bool send(std::string data, bool text = false, std::chrono::milliseconds timeout = 5s);
  // Queues one binary message and returns at once; messages go in order.
  void post(std::string data);
  // Waits until everything queued so far is written.
  bool waitSent(std::chrono::milliseconds timeout);
  size_t sentCount();

  // The next message, or none when the wait ends or the connection closed first.
  std::optional<WsIncoming> next(std::chrono::milliseconds timeout = 2s);
  // Background reading stops after the message being read, or starts again.
  void pauseReading();
  void resumeReading();

  // Sends a close frame; code 0 sends one without a status.
  void close(uint16_t code, const std::string& reason = {});
  // Waits until the connection has ended: a close frame or the end of the
  // stream. Messages that come first stay queued for next().
  bool waitClosed(std::chrono::milliseconds timeout = 2s);
  // The code of the close frame the server sent, when it sent one.
  std::optional<uint16_t> closeCode();
  // Pings received (and answered) so far; they are seen only while reading.
  size_t pingsReceived();

  // Waits, without reading, until the server has closed its side.
  bool waitHangUp(std::chrono::milliseconds timeout);
  // Reads raw bytes from the socket (no reader may be pending).
  std::string readRaw(size_t max, std::chrono::milliseconds timeout);
  // Ends the connection without a close frame; `reset` sends an RST.
  void drop(bool reset = false);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

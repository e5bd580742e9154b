/*
 * Runs the benchmark scenarios one after another against real server processes and gathers one
 * result row per measurement. Bench::run prepares a work directory, starts didir and, if wanted,
 * nginx and the direct endpoint, then lets the load engine or wrk drive each scenario. CPU time is
 * read from the servers at both ends of a measurement and divided by what was delivered. Rows, the
 * success flag and the log collect in one outcome; a failure marks it and keeps the work
 * directory. The cluster and idle scenarios start servers of their own once the shared ones have
 * stopped.
 */
#include "scenarios.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "load.hpp"
#include "procs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Goes to standard error and is flushed at once, so that a long run shows where it is.
void progress(const std::string& text) {
  std::fprintf(stderr, "relaybench: %s\n", text.c_str());
  std::fflush(stderr);
}

// The program's path, looked up like a shell does, plus the sbin directories.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  // A name with a slash is taken as a path and is not searched for. An empty result means that no
  // executable was found.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    // The first match wins, so PATH goes before the added sbin directories. Empty PATH entries are
    // skipped.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder is
  // not replaced again. The placeholder must not be empty, or the search would match at every
  // position.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// wrk's time figures, "616.19us", "1.23ms", "2.00s", in µs.
std::optional<double> wrkMicros(const std::string& token) {
  char* end = nullptr;
  double v = std::strtod(token.c_str(), &end);
  std::string unit = end;
  // No digits were read, so the token is not a time. An empty token ends here too.
  if (end == token.c_str()) return std::nullopt;
  if (unit == "us") return v;
  if (unit == "ms") return v * 1e3;
  // The form with the comma comes from the summary line, "requests in 1.00s, 3.99MB read", whose
  // tokens are split at blanks only. "2.00s" gives 2,000,000.
  if (unit == "s" || unit == "s,") return v * 1e6;
  if (unit == "m") return v * 60e6;
  return std::nullopt;
}

// "3.99MB" and the like (wrk counts in powers of 1024).
double wrkBytes(const std::string& token) {
  char* end = nullptr;
  double v = std::strtod(token.c_str(), &end);
  std::string unit = end;
  // "3.99MB" gives about 4,183,818 bytes; the MB/s column later divides by 10^6, so it shows 4.18
  // MB for them.
  if (unit == "KB") return v * 1024;
  if (unit == "MB") return v * 1024 * 1024;
  if (unit == "GB") return v * 1024 * 1024 * 1024;
  return v;
}

// What `wrk --latency` printed, read token by token.
struct WrkFigures {
  double requests = 0, seconds = 0, bytes = 0, non2xx = 0;
  std::optional<double> rate, p50, p90, p99, max;  // latencies in µs
};

WrkFigures parseWrk(const std::string& out) {
  std::vector<std::string> t;
  std::istringstream in(out);
  for (std::string tok; in >> tok;) t.push_back(tok);
  WrkFigures f;
  bool sawLatency = false;
  for (size_t i = 0; i < t.size(); ++i) {
    // The k-th token after this one, or an empty string past the end, so that output cut short
    // leaves figures unset or zero instead of reading beyond the vector.
    auto next = [&](size_t k) { return i + k < t.size() ? t[i + k] : std::string(); };
    // The word comes twice: first in the thread statistics, followed by average, deviation and
    // maximum, then in the heading of the distribution. Only the first has figures behind it.
    if (t[i] == "Latency" && !sawLatency && i + 3 < t.size()) {  // Thread Stats: avg, stdev, max
      sawLatency = true;
      f.max = wrkMicros(next(3));
    } else if (t[i] == "50%") {
      f.p50 = wrkMicros(next(1));
    } else if (t[i] == "90%") {
      f.p90 = wrkMicros(next(1));
    } else if (t[i] == "99%") {
      f.p99 = wrkMicros(next(1));
    } else if (t[i] == "requests" && next(1) == "in" && i > 0) {  // "7163 requests in 1.00s, 3.99MB read"
      // The count stands before the word "requests", the duration and the bytes two and three
      // tokens after it. The duration is converted to µs and back to seconds.
      f.requests = std::atof(t[i - 1].c_str());
      f.seconds = wrkMicros(next(2)).value_or(0) / 1e6;
      f.bytes = wrkBytes(next(3));
    } else if (t[i] == "Requests/sec:") {
      f.rate = std::atof(next(1).c_str());
    } else if (t[i] == "Non-2xx") {  // "Non-2xx or 3xx responses: N"
      f.non2xx = std::atof(next(4).c_str());
    }
  }
  return f;
}

// Commands Redis has run since it started (INFO commandstats, every command
// but INFO itself), or 0 when it does not answer.
uint64_t redisCalls(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // QUIT makes Redis close the connection after its answer, which ends the read loop below;
    // without it the loop would wait for more.
    std::string ask = "INFO commandstats\r\nQUIT\r\n";
    if (::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  uint64_t calls = 0;
  // Each entry looks like "cmdstat_get:calls=12,usec=...". The first "calls=" after the name is
  // the wanted count, and 6 is the length of that text. INFO is passed over because reading the
  // figure would itself raise it.
  for (size_t at = text.find("cmdstat_"); at != std::string::npos; at = text.find("cmdstat_", at + 1)) {
    if (text.compare(at, 13, "cmdstat_info:") == 0) continue;
    size_t c = text.find("calls=", at);
    if (c != std::string::npos) calls += std::strtoull(text.c_str() + c + 6, nullptr, 10);
  }
  return calls;
}

// One benchmark run: it owns the work directory, the servers and the load engine, and collects the
// outcome. Made for a single call of run(), which strikes scenarios and variants from its own copy
// of the options.
class Bench {
 public:
  explicit Bench(const BenchOptions& o) : o_(o), engine_(o.userThreads, o.deviceThreads) {}

  BenchOutcome run() {
    char tmpl[] = "/tmp/relaybench.XXXXXX";
    if (!::mkdtemp(tmpl)) return failAll("cannot make a work directory");
    work_ = tmpl;
    // mkdtemp opens the directory to its owner alone. Reading and searching are allowed to others
    // as well, because nginx workers can run as another user and must reach the static files.
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Raised before any server starts, since child processes inherit the limit; idleRow derives
    // its number of devices from it.
    uint64_t limit = raiseOpenFileLimit();
    keepOffServerCpus();
    progress("work directory " + work_ + ", open-file limit " + std::to_string(limit));

    if (o_.tls && !makeCertificate()) return failAll("openssl could not make a certificate");
    bool wantNginx = o_.variants.count("nginx") > 0;
    nginxPath_ = findProgram(o_.nginx);
    if (wantNginx && nginxPath_.empty()) {
      progress("nginx not found: its runs are left out");
      wantNginx = false;
    }
    wrkPath_ = findProgram(o_.wrk);
    if (o_.tls) {
      // HTTP over TLS is not the generator's: only the relay's scenarios run.
      for (const char* plainOnly : {"cmd", "static", "idle"}) o_.scenarios.erase(plainOnly);
      o_.variants.erase("direct");
    }
    // The idle scenario starts a didir of its own, so a run of nothing else does not need the
    // shared one.
    bool needsDidir =
        std::any_of(o_.scenarios.begin(), o_.scenarios.end(), [](const std::string& s) { return s != "idle"; });
    // The order of these steps matters: the static page is fetched from the running didir, and the
    // nginx configuration needs the port of the endpoint.
    if (needsDidir && !startDidir()) return finish();
    if (wantNginx || o_.variants.count("direct")) endpointPort_ = engine_.startEndpoint();
    if (needsDidir && !o_.tls && (o_.scenarios.count("static") || wantNginx)) prepareStatic();
    if (wantNginx && !startNginx()) wantNginx = false;

    std::vector<Hop> hops;
    if (o_.variants.count("didir")) hops.push_back(Hop::didir);
    if (wantNginx) hops.push_back(Hop::nginx);
    if (o_.variants.count("direct")) hops.push_back(Hop::direct);

    // Keys for choosing the median run, larger meaning better. The latency is negated for that
    // reason.
    auto byP50 = [](const Row& r) { return -r.p50.value_or(0); };
    auto byRate = [](const Row& r) { return r.rate.value_or(0); };
    auto byMBps = [](const Row& r) { return r.mbps.value_or(0); };
    if (o_.scenarios.count("rtt"))
      for (int n : o_.rttPairs)
        repeated(hops, byP50, [&](Hop h) { return pairRow("rtt", h, Behaviour::echo, n, o_.ttyBytes); });
    if (o_.scenarios.count("flood"))
      repeated(hops, byMBps,
               [&](Hop h) { return pairRow("flood", h, Behaviour::flood, o_.floodPairs, o_.floodBytes); });
    if (o_.scenarios.count("slowflood")) {
      // A quick run keeps to didir's path, to stay short: behind nginx and direct the endpoint
      // runs the same flood and echo code as in flood and rtt.
      std::vector<Hop> slowHops = hops;
      if (o_.quick && slowHops.size() > 1) slowHops.resize(1);
      repeated(slowHops, byMBps, [&](Hop h) { return slowfloodRow(h); });
    }
    if (o_.scenarios.count("upload"))
      repeated(hops, byMBps,
               [&](Hop h) { return pairRow("upload", h, Behaviour::sink, o_.uploadPairs, o_.uploadBytes); });
    if (o_.scenarios.count("cmd") && didir_)
      for (int c : o_.cmdClients) repeated({Hop::didir}, byRate, [&](Hop) { return cmdRow(c); });
    if (o_.scenarios.count("static")) {
      if (wrkPath_.empty() || didirTarget_.empty()) {
        progress(wrkPath_.empty() ? "wrk not found: no static run" : "didir served no page: no static run");
      } else {
        // The static run measures didir whatever the variants say, and nginx only if it came up.
        std::vector<Hop> servers{Hop::didir};
        if (wantNginx) servers.push_back(Hop::nginx);
        repeated(servers, byRate, [&](Hop h) { return staticRow(h); });
      }
    }
    // The shared servers end here, so that they take no CPU time or memory from the cluster and
    // idle runs. The reset also matters to idleRow, which starts a fresh process under the same
    // member.
    stopNginx();
    if (didir_) didir_->stop();
    didir_.reset();
    if (o_.scenarios.count("cluster")) clusterRows();
    if (o_.scenarios.count("idle")) idleRow(limit);
    return finish();
  }

 private:
  // Marks the whole run as failed. It returns the outcome for run() to pass on; startDidir calls
  // it just for the marking and the message.
  BenchOutcome failAll(const std::string& why) {
    outcome_.ok = false;
    outcome_.log += why + "\n";
    progress(why);
    return outcome_;
  }

  BenchOutcome finish() {
    // Reached both after a full run and when didir fails to start, so each step copes with servers
    // that are already gone.
    stopNginx();
    didir_.reset();
    if (!work_.empty()) {
      if (o_.keep || !outcome_.ok) {
        progress("logs kept in " + work_);
      } else {
        // With an error code, a failed removal is ignored instead of throwing away the results by
        // an exception.
        std::error_code ec;
        fs::remove_all(work_, ec);
      }
    }
    return outcome_;
  }

  // The generator's threads must not take time slices from the servers' cores.
  void keepOffServerCpus() {
    if (o_.serverCpus.empty()) return;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int c : o_.serverCpus) CPU_CLR(c, &set);
    // Applies to the calling thread and is inherited by threads and processes it starts
    // afterwards. If the server CPUs cover all allowed ones, the set would be empty, and the
    // affinity stays as it was. With CPUs 0 to 7 allowed and 0 to 3 for the servers, the generator
    // gets 4.
    if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
    progress("server CPUs " + std::to_string(o_.serverCpus.size()) + ", the generator on " +
             std::to_string(CPU_COUNT(&set)) + " others");
  }

  // One self-signed certificate for didir and nginx alike.
  bool makeCertificate() {
    cert_ = work_ + "/cert.pem";
    key_ = work_ + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + key_ +
                      " -out " + cert_ + " 2>/dev/null";
    // Zero means that the shell ran and openssl ended with status 0; anything else counts as
    // failure.
    return std::system(cmd.c_str()) == 0;
  }

  // Changes the row it is given, so a row already stored must be passed by reference to the stored
  // one. The reason replaces the notes, and the cleared flag makes finish() keep the logs.
  void failRow(Row& r, const std::string& why) {
    r.failed = true;
    r.notes = why;
    outcome_.ok = false;
    outcome_.log += r.scenario + " " + r.variant + " " + std::to_string(r.n) + ": " + why + "\n";
  }

  bool startDidir() {
    uint16_t port = freePort();
    // The two watched texts are what hooksFor waits for; a text that is not listed here is not
    // counted.
    didir_ = std::make_unique<DidirProcess>(
        o_.didir, port, work_ + "/didir.log", std::vector<std::string>{"New device:", "Dead device:"}, o_.serverCpus,
        o_.tls ? std::vector<std::string>{"-cert", cert_, "-key", key_} : std::vector<std::string>{});
    if (!didir_->waitReady(20s)) {
      failAll("didir did not start listening within 20 s (log: " + work_ + "/didir.log)");
      didir_.reset();
      return false;
    }
    progress("didir listening on " + std::to_string(port) + ", pid " + std::to_string(didir_->pid()));
    return true;
  }

  // Finds a script of the archive and copies it where nginx serves it from.
  // A build without the web application has no script: its page stands in.
  void prepareStatic() {
    auto [status, index] = httpGet(didir_->port(), "/?t=1");
    // Leaving early keeps didirTarget_ empty, which run() takes as the sign to skip the static
    // scenario.
    if (status != 200) return;
    std::string chosen;
    for (size_t at = 0; (at = index.find("src=\"", at)) != std::string::npos;) {
      // Steps over the 5 characters of src=" to the start of the path, which also moves the search
      // past this match.
      at += 5;
      std::string path = index.substr(at, index.find('"', at) - at);
      bool script = path.size() > 3 && path[0] == '/' && path.compare(path.size() - 3, 3, ".js") == 0;
      // The first script is the fallback, and a later one with "/app." in its path replaces it.
      // Given "/lib.js" and then "/app.1.js", the second is chosen.
      if (script && (chosen.empty() || path.find("/app.") != std::string::npos)) chosen = path;
    }
    std::string body = index;
    if (!chosen.empty()) {
      auto [st, text] = httpGet(didir_->port(), chosen);
      if (st != 200) return;
      body = std::move(text);
      didirTarget_ = nginxTarget_ = chosen;
    } else {
      didirTarget_ = "/?t=1";
      nginxTarget_ = "/index.html";
      staticNote_ = "the page: this build's archive holds no script; ";
    }
    // The leading slash has to go: joining an absolute path to a filesystem path would discard the
    // work directory in front of it.
    fs::path file = fs::path(work_) / "static" / nginxTarget_.substr(1);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
    staticBytes_ = body.size();
  }

  bool startNginx() {
    std::ifstream in(o_.nginxConf);
    if (!in) {
      progress("no nginx configuration at " + o_.nginxConf + ": no nginx runs");
      return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    nginxPort_ = freePort();
    // Matched cores: as many workers as didir has loops on the same CPUs.
    unsigned workers = o_.serverCpus.empty() ? std::max(1u, std::thread::hardware_concurrency())
                                             : static_cast<unsigned>(o_.serverCpus.size());
    std::string prefix = work_ + "/nginx";
    fs::create_directories(prefix);
    fs::create_directories(work_ + "/static");
    std::string conf = ss.str();
    // The template has to contain these placeholders and must keep nginx in the foreground.
    // Otherwise the started process would not be the master whose children are looked up below.
    conf = replaceAll(conf, "@WORKERS@", std::to_string(workers));
    conf = replaceAll(conf, "@PREFIX@", prefix);
    conf = replaceAll(conf, "@PORT@", std::to_string(nginxPort_));
    // The inserted text begins in the middle of a directive, with " ssl;", and ends without a
    // semicolon after the key's path. The template supplies both the start and the final
    // semicolon; without TLS nothing is inserted.
    conf =
        replaceAll(conf, "@TLS@",
                   o_.tls ? " ssl;\n        ssl_certificate " + cert_ + ";\n        ssl_certificate_key " + key_ : "");
    conf = replaceAll(conf, "@ENDPOINT@", std::to_string(endpointPort_));
    conf = replaceAll(conf, "@ROOT@", work_ + "/static");
    std::ofstream(prefix + "/nginx.conf") << conf;
    // The -e option names the error log for the time before the configuration has been read, so
    // that early messages land in the work directory too.
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{nginxPath_, "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"},
        ChildIo{.in = ChildIo::null,
                .out = ChildIo::file,
                .err = ChildIo::file,
                .outFile = prefix + "/console.log",
                .errFile = prefix + "/console.log",
                .cpus = o_.serverCpus});
    bool up = waitPort(nginxPort_, 10000ms);
    // workers are forked after the port is bound: wait until all are there
    auto deadline = Clock::now() + 10s;
    while (up && childrenOf(nginx_->pid()).size() < workers && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Kept for serverCpu, which adds up the workers one by one because the master's own figure
    // leaves them out.
    nginxWorkers_ = childrenOf(nginx_->pid());
    if (!up || nginxWorkers_.size() < workers) {
      progress("nginx did not start (see " + prefix + "/error.log): no nginx runs");
      // An nginx that is present but does not start fails the run, whereas a missing program or
      // template merely leaves its rows out.
      outcome_.ok = false;
      stopNginx();
      return false;
    }
    progress("nginx listening on " + std::to_string(nginxPort_) + " with " + std::to_string(workers) + " workers");
    return true;
  }

  void stopNginx() {
    // Does nothing once nginx is gone, so run(), startNginx and finish() can each call it.
    if (nginx_) nginx_->stop(SIGTERM, 5000ms);
    nginx_.reset();
  }

  // CPU seconds used so far by whatever stands between user and device. The figure only grows, so
  // callers take the difference of two readings.
  double serverCpu(Hop hop) {
    switch (hop) {
      case Hop::didir:
        return processCpuSeconds(didir_->pid());
      case Hop::nginx: {
        double sum = processCpuSeconds(nginx_->pid());
        for (pid_t w : nginxWorkers_) sum += processCpuSeconds(w);
        return sum;
      }
      // The direct endpoint lives in this process, so its cost is read from the engine's device
      // threads and not from the whole process, which also generates the load.
      case Hop::direct: {
        double sum = 0;
        for (pid_t t : engine_.deviceThreadIds()) sum += threadCpuSeconds(::getpid(), t);
        return sum;
      }
    }
    return 0;
  }

  uint16_t userPort(Hop hop) {
    switch (hop) {
      case Hop::didir:
        return didir_->port();
      case Hop::nginx:
        return nginxPort_;
      case Hop::direct:
        return endpointPort_;
    }
    return 0;
  }

  // The returned callbacks write to cpu0 and cpu1 by reference, so both must outlive the engine
  // call that uses the hooks.
  RoundHooks hooksFor(Hop hop, double& cpu0, double& cpu1) {
    RoundHooks h;
    if (hop == Hop::didir) {
      // The counts run from the start of didir, so the present ones serve as a baseline. After 40
      // earlier devices, waiting for 10 more means waiting for a count of 50. The other hops get
      // no such callbacks.
      uint64_t joined = didir_->count("New device:"), left = didir_->count("Dead device:");
      h.devicesJoined = [this, joined](int n) { return didir_->waitCount("New device:", joined + n, 30s); };
      h.devicesLeft = [this, left](int n) { return didir_->waitCount("Dead device:", left + n, 30s); };
    }
    h.windowStart = [this, hop, &cpu0] { cpu0 = serverCpu(hop); };
    h.windowEnd = [this, hop, &cpu1] { cpu1 = serverCpu(hop); };
    return h;
  }

  // Runs every variant `repeat` times, interleaved so that drift of the
  // machine touches all alike, and keeps for each the run of median `key`
  // (a failed run wins, so that it is seen).
  template <class Key, class Run>
  void repeated(const std::vector<Hop>& hops, Key key, Run run) {
    std::map<Hop, std::vector<Row>> runs;
    for (int k = 0; k < std::max(1, o_.repeat); ++k)
      for (Hop h : hops) runs[h].push_back(run(h));
    for (Hop h : hops) {
      auto& rs = runs[h];
      auto failed = std::find_if(rs.begin(), rs.end(), [](const Row& r) { return r.failed; });
      // The first failed run stands for all runs of its hop, even if the others succeeded.
      if (failed != rs.end()) {
        outcome_.rows.push_back(*failed);
        continue;
      }
      std::sort(rs.begin(), rs.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
      // For an even number of runs this is the better of the middle two, as larger keys are
      // better: p50 values of 50 and 40 µs sort as -50 and -40, and index 1 picks 40.
      Row median = rs[rs.size() / 2];
      if (rs.size() > 1)
        median.notes += (median.notes.empty() ? "" : "; ") + std::string("median of ") + std::to_string(rs.size());
      outcome_.rows.push_back(median);
    }
  }

  PairSpec planFor(Hop hop, Behaviour b, int pairs, size_t bytes) {
    // The round number rises with each plan, so no two rounds share a tag. The login is made anew
    // for each plan and is used for nginx as well as didir; the direct hop gets no cookie.
    return PairSpec{.hop = hop,
                    .behaviour = b,
                    .pairs = pairs,
                    .userPort = userPort(hop),
                    .devicePort = didir_ ? didir_->port() : uint16_t{0},
                    .tag = "r" + std::to_string(++round_),
                    .warmupSeconds = o_.warmup,
                    .seconds = o_.seconds,
                    .messageBytes = bytes,
                    .cookie = hop != Hop::direct && didir_ ? didir_->loginCookie() : std::string(),
                    .tls = o_.tls};
  }

  Row pairRow(const std::string& scenario, Hop hop, Behaviour b, int pairs, size_t bytes) {
    // Only the row's name gets the suffix. The branches below test the plain scenario, so a TLS
    // run is computed in the same way.
    const std::string name = o_.tls ? scenario + " wss" : scenario;
    progress(name + " " + hopName(hop) + " " + std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs"));
    PairSpec plan = planFor(hop, b, pairs, bytes);
    double cpu0 = 0, cpu1 = 0;
    PairResult res = engine_.runPairs(plan, hooksFor(hop, cpu0, cpu1));
    Row r{.scenario = name, .variant = hopName(hop), .n = pairs};
    // The hooks have filled in both CPU readings during runPairs. A missing window counts as 1 s
    // to avoid dividing by zero.
    double w = res.window > 0 ? res.window : 1, cpu = cpu1 - cpu0;
    r.cpuPercent = cpu / w * 100;
    if (scenario == "rtt") {
      // A round trip is two relayed messages, there and back. With 0.5 s of CPU and 100,000 round
      // trips, the cost is 500,000 µs / 200,000 = 2.5 µs per message.
      double relayed = 2.0 * static_cast<double>(res.roundTrips);
      // The histogram is in nanoseconds, the row in microseconds.
      r.p50 = res.rtt.quantile(0.50) / 1e3;
      r.p90 = res.rtt.quantile(0.90) / 1e3;
      r.p99 = res.rtt.quantile(0.99) / 1e3;
      r.max = res.rtt.max() / 1e3;
      r.rate = relayed / w;
      if (relayed > 0) r.cpuPerMsgUs = cpu * 1e6 / relayed;
      r.notes = std::to_string(res.roundTrips) + " round trips";
      if (res.roundTrips == 0 && res.error.empty()) res.error = "no round trip completed";
    } else {
      bool up = scenario == "upload";
      // Counted at the receiving end, devices for an upload and users for a flood, so that only
      // delivered data enters the figures. With 0.6 s of CPU and 1,200 MB, the cost is 0.5 ms per
      // MB.
      double msgs = static_cast<double>(up ? res.deviceRxMessages : res.userRxMessages);
      double mb = static_cast<double>(up ? res.deviceRxBytes : res.userRxBytes) / 1e6;
      r.rate = msgs / w;
      r.mbps = mb / w;
      if (msgs > 0) r.cpuPerMsgUs = cpu * 1e6 / msgs;
      if (mb > 0) r.cpuPerMBms = cpu * 1e3 / mb;
      if (up) {
        r.notes = std::to_string(res.notices) + " RATELIMIT (" + fmt("%.2f", mb > 0 ? res.notices / mb : 0) +
                  " per MB), " + std::to_string(res.pauses) + " pauses";
      }
      // An error from the engine goes first; this one covers a round that ended normally but moved
      // nothing.
      if (msgs == 0 && res.error.empty()) res.error = "no message arrived";
    }
    if (!res.error.empty()) failRow(r, res.error);
    return r;
  }

  // Flood sessions whose users read like browsers, at a bounded rate, so
  // that the consumers set the pace, with a few echo sessions beside them
  // whose round trips show what the flood does to everyone else. The CPU
  // is per MB delivered to the readers (the echo sessions' share included).
  Row slowfloodRow(Hop hop) {
    const std::string name = o_.tls ? "slowflood wss" : "slowflood";
    progress(name + " " + hopName(hop) + " " + std::to_string(o_.slowPairs) + " readers, " +
             std::to_string(o_.slowEchoPairs) + " echo pairs");
    PairSpec plan = planFor(hop, Behaviour::flood, o_.slowPairs, o_.floodBytes);
    // Turns the flood plan into a mixed one: the echo pairs come on top of the slow readers, and
    // the row's n counts the readers alone.
    plan.echoPairs = o_.slowEchoPairs;
    plan.echoGapSeconds = o_.slowEchoGap;
    plan.echoBytes = o_.ttyBytes;
    plan.readBytesPerSecond = o_.slowReadMBps * 1e6;
    double cpu0 = 0, cpu1 = 0;
    PairResult res = engine_.runPairs(plan, hooksFor(hop, cpu0, cpu1));
    Row r{.scenario = name, .variant = hopName(hop), .n = o_.slowPairs};
    double w = res.window > 0 ? res.window : 1, cpu = cpu1 - cpu0;
    double msgs = static_cast<double>(res.userRxMessages), mb = static_cast<double>(res.userRxBytes) / 1e6;
    r.cpuPercent = cpu / w * 100;
    // The latencies come from the echo pairs, while the rates below come from what the users
    // received.
    r.p50 = res.rtt.quantile(0.50) / 1e3;
    r.p90 = res.rtt.quantile(0.90) / 1e3;
    r.p99 = res.rtt.quantile(0.99) / 1e3;
    r.max = res.rtt.max() / 1e3;
    r.rate = msgs / w;
    r.mbps = mb / w;
    if (msgs > 0) r.cpuPerMsgUs = cpu * 1e6 / msgs;
    if (mb > 0) r.cpuPerMBms = cpu * 1e3 / mb;
    // What all readers together may take: 8 readers at 4 MB/s make 32, so 24 MB/s delivered shows
    // as 75 % of the bound. A value near 100 means that the readers set the pace.
    double bound = o_.slowReadMBps * o_.slowPairs;
    r.notes = "readers at ≤ " + fmt("%g", o_.slowReadMBps) + " MB/s each (" +
              fmt("%.0f", bound > 0 ? mb / w / bound * 100 : 0) + " % of their bound); " +
              std::to_string(res.roundTrips) + " round trips of " + std::to_string(o_.slowEchoPairs) +
              " echo pairs, one per " + fmt("%g", o_.slowEchoGap * 1e3) + " ms each";
    if (hop == Hop::didir) r.notes += "; " + std::to_string(res.flowPauses) + " FLOW PAUSE";
    if (msgs == 0 && res.error.empty()) res.error = "no message arrived";
    if (o_.slowEchoPairs > 0 && res.roundTrips == 0 && res.error.empty()) res.error = "no round trip completed";
    if (!res.error.empty()) failRow(r, res.error);
    return r;
  }

  // Two nodes sharing a Redis; the devices dial the first. Their users dial
  // the first too (local), then the second, which passes each session to
  // the first (forwarded). CPU is both nodes'; the Redis figure counts every
  // command Redis ran in the window (those inside scripts too).
  void clusterRows() {
    std::string redisPath = findProgram("redis-server");
    // Having a slash, this path is tried directly, which helps when PATH leaves out /usr/bin.
    if (redisPath.empty()) redisPath = findProgram("/usr/bin/redis-server");
    if (redisPath.empty()) {
      progress("redis-server not found: no cluster run");
      return;
    }
    uint16_t redisPort = freePort();
    // The empty save rule and "appendonly no" switch persistence off, so no disk writes disturb
    // the figures. Declared before the nodes, Redis is destroyed after them and outlives their
    // connections.
    Child redis(
        {redisPath, "--port", std::to_string(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"},
        ChildIo{.in = ChildIo::null, .out = ChildIo::null, .err = ChildIo::null});
    if (!waitPort(redisPort, 5000ms)) {
      Row r{.scenario = "cluster", .variant = "redis", .n = 0};
      failRow(r, "redis-server did not start");
      outcome_.rows.push_back(r);
      return;
    }
    std::string secret = work_ + "/cluster.secret";
    // Written before the nodes start, as both are given the same file.
    std::ofstream(secret) << "bench-cluster-secret-0123456789\n";
    std::vector<std::unique_ptr<DidirProcess>> nodes;
    for (int i = 0; i < 2; ++i) {
      uint16_t port = freePort();
      nodes.push_back(std::make_unique<DidirProcess>(
          o_.didir, port, work_ + "/node" + std::to_string(i) + ".log",
          std::vector<std::string>{"New device:", "Dead device:", "Redis: connected"}, o_.serverCpus,
          std::vector<std::string>{"-redis", "redis://127.0.0.1:" + std::to_string(redisPort), "-node",
                                   "n" + std::to_string(i), "-advertise", "127.0.0.1:" + std::to_string(port),
                                   "-cluster-secret", secret}));
      // Listening is not enough: the node must also have logged its Redis connection before it is
      // measured. A return here ends the nodes and Redis through their destructors.
      if (!nodes.back()->waitReady(20s) || !nodes.back()->waitCount("Redis: connected", 1, 10s)) {
        Row r{.scenario = "cluster", .variant = "node", .n = 0};
        failRow(r, "a node did not start (log: " + work_ + "/node" + std::to_string(i) + ".log)");
        outcome_.rows.push_back(r);
        return;
      }
    }
    for (bool forwarded : {false, true}) {
      int pairs = o_.clusterPairs;
      progress(std::string("cluster ") + (forwarded ? "forwarded " : "local ") + std::to_string(pairs) + " pairs");
      // The devices dial this node in both rounds, so its log alone is watched for them. The login
      // is made here too, even when the users dial the other node.
      DidirProcess& owner = *nodes[0];
      PairSpec plan{.hop = Hop::didir,
                    .behaviour = Behaviour::echo,
                    .pairs = pairs,
                    .userPort = nodes[forwarded ? 1 : 0]->port(),
                    .devicePort = owner.port(),
                    .tag = "c" + std::to_string(++round_),
                    .warmupSeconds = o_.warmup,
                    .seconds = o_.clusterSeconds,
                    .messageBytes = o_.ttyBytes,
                    .cookie = owner.loginCookie()};
      RoundHooks h;
      uint64_t joined = owner.count("New device:"), left = owner.count("Dead device:");
      h.devicesJoined = [&owner, joined](int n) { return owner.waitCount("New device:", joined + n, 30s); };
      h.devicesLeft = [&owner, left](int n) { return owner.waitCount("Dead device:", left + n, 30s); };
      double cpu0 = 0, cpu1 = 0;
      uint64_t calls0 = 0, calls1 = 0;
      auto cpu = [&] { return processCpuSeconds(nodes[0]->pid()) + processCpuSeconds(nodes[1]->pid()); };
      // The callbacks capture local variables by reference; they stay valid because runPairs
      // returns before the round's scope ends.
      h.windowStart = [&] { cpu0 = cpu(), calls0 = redisCalls(redisPort); };
      h.windowEnd = [&] { cpu1 = cpu(), calls1 = redisCalls(redisPort); };
      PairResult res = engine_.runPairs(plan, h);
      Row r{.scenario = "cluster", .variant = forwarded ? "forwarded" : "local", .n = pairs};
      double w = res.window > 0 ? res.window : 1, relayed = 2.0 * static_cast<double>(res.roundTrips);
      r.cpuPercent = (cpu1 - cpu0) / w * 100;
      r.p50 = res.rtt.quantile(0.50) / 1e3;
      r.p90 = res.rtt.quantile(0.90) / 1e3;
      r.p99 = res.rtt.quantile(0.99) / 1e3;
      r.max = res.rtt.max() / 1e3;
      r.rate = relayed / w;
      if (relayed > 0) r.cpuPerMsgUs = (cpu1 - cpu0) * 1e6 / relayed;
      // For example, 1,200 commands for 10 pairs in a 30 s window are 1200 / 10 / 0.5 = 240 per
      // device and minute.
      double perDeviceMinute = static_cast<double>(calls1 - calls0) / pairs / (w / 60);
      r.notes = std::to_string(res.roundTrips) + " round trips; Redis ran " + fmt("%.1f", perDeviceMinute) +
                " commands per device per minute (2 nodes' keys included)";
      if (res.roundTrips == 0 && res.error.empty()) res.error = "no round trip completed";
      if (!res.error.empty()) failRow(r, res.error);
      // Stored directly, without repeated(), so each cluster variant runs once whatever the repeat
      // option says.
      outcome_.rows.push_back(r);
    }
  }

  Row cmdRow(int clients) {
    progress("cmd didir " + std::to_string(clients) + " clients");
    CmdSpec plan{.port = didir_->port(),
                 .tag = "r" + std::to_string(++round_),
                 .clients = clients,
                 .warmupSeconds = o_.warmup,
                 .seconds = o_.seconds};
    double cpu0 = 0, cpu1 = 0;
    CmdResult res = engine_.runCommands(plan, hooksFor(Hop::didir, cpu0, cpu1));
    Row r{.scenario = "cmd", .variant = "didir", .n = clients};
    double w = res.window > 0 ? res.window : 1, cpu = cpu1 - cpu0;
    r.p50 = res.latency.quantile(0.50) / 1e3;
    r.p90 = res.latency.quantile(0.90) / 1e3;
    r.p99 = res.latency.quantile(0.99) / 1e3;
    r.max = res.latency.max() / 1e3;
    r.rate = static_cast<double>(res.requests) / w;
    r.cpuPercent = cpu / w * 100;
    if (res.requests > 0) r.cpuPerMsgUs = cpu * 1e6 / static_cast<double>(res.requests);
    r.notes = std::to_string(res.requests) + " requests";
    // A single bad answer fails the row, even if the rest was fine. The count goes in front of any
    // error from the engine, so that both are reported.
    if (res.failures > 0) res.error = std::to_string(res.failures) + " answers without \"err\":0; " + res.error;
    if (res.requests == 0 && res.error.empty()) res.error = "no request completed";
    if (!res.error.empty()) failRow(r, res.error);
    return r;
  }

  Row staticRow(Hop hop) {
    const std::string& target = hop == Hop::didir ? didirTarget_ : nginxTarget_;
    progress(std::string("static ") + hopName(hop) + " " + target);
    std::string url = "http://127.0.0.1:" + std::to_string(hop == Hop::didir ? didir_->port() : nginxPort_) + target;
    Row r{.scenario = "static", .variant = hopName(hop), .n = o_.wrkConnections};
    // Wrk offers no hooks for a measuring window, so CPU and wall time cover its whole run
    // including start and end. The rate and the latencies are wrk's own figures.
    double cpu0 = serverCpu(hop);
    auto t0 = Clock::now();
    Child wrk({wrkPath_, "-t", std::to_string(o_.wrkThreads), "-c", std::to_string(o_.wrkConnections), "-d",
               fmt("%.0fs", std::max(1.0, o_.wrkSeconds)), "--latency", url},
              ChildIo{.in = ChildIo::null, .out = ChildIo::pipe, .err = ChildIo::file, .errFile = work_ + "/wrk.err"});
    // Read before waiting, since wrk could block on a full pipe and never end. The bound is the
    // test's length plus 30 s: 40 s for a 10 s test.
    std::string out = wrk.readAll(std::chrono::milliseconds(static_cast<long>(o_.wrkSeconds * 1000) + 30000));
    int status = wrk.wait(5000ms).value_or(-1);
    double cpu = serverCpu(hop) - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    WrkFigures f = parseWrk(out);
    r.rate = f.rate;
    r.p50 = f.p50;
    r.p90 = f.p90;
    r.p99 = f.p99;
    r.max = f.max;
    // Uses the duration that wrk reports, not the wall time, which includes its start.
    if (f.seconds > 0) r.mbps = f.bytes / 1e6 / f.seconds;
    double requests = f.requests;
    r.cpuPercent = cpu / wall * 100;
    if (requests > 0) r.cpuPerMsgUs = cpu * 1e6 / requests;
    r.notes = staticNote_ + std::to_string(staticBytes_) + " bytes each, wrk -t" + std::to_string(o_.wrkThreads);
    // Any other status fails the row, because then the servers were not all delivering the same
    // file.
    if (f.non2xx > 0)
      failRow(r, fmt("%.0f responses not 2xx", f.non2xx));
    else if (status != 0 || !r.rate || requests == 0)
      failRow(r, "wrk failed (status " + std::to_string(status) + ")");
    return r;
  }

  // Idle devices on a fresh didir, from several client processes and
  // source addresses, up to didir's open-file limit.
  void idleRow(uint64_t limit) {
    // By default all descriptors but 100 are used for devices; didir needs some for its own files,
    // and it inherits the limit this process raised.
    long count = o_.idleCount > 0 ? o_.idleCount : static_cast<long>(limit) - 100;
    int procs = std::max(1, o_.idleProcesses);
    progress("idle didir " + std::to_string(count) + " devices from " + std::to_string(procs) + " processes");
    Row r{.scenario = "idle", .variant = "didir", .n = 0};
    if (!startDidir()) {
      outcome_.rows.push_back(r);
      // The row is stored first and marked afterwards, through the stored copy.
      return failRow(outcome_.rows.back(), "didir did not start");
    }
    pid_t pid = didir_->pid();
    // The baseline, taken before the first client starts; the cost per connection is measured from
    // here.
    uint64_t rss0 = rssKiB(pid);
    std::vector<std::unique_ptr<Child>> clients;
    // Rounded up, with the last client taking what is left: 10 devices over 4 processes are 3, 3,
    // 3 and 1. The loop stops when all are handed out, so fewer processes may start than asked
    // for.
    long each = (count + procs - 1) / procs, asked = 0;
    for (int k = 0; k < procs && asked < count; ++k) {
      long c = std::min(each, count - asked);
      asked += c;
      // This program runs again as the client. Each one has its own loopback source address,
      // because the ports available for connections from one address to the same server port are
      // limited.
      clients.push_back(std::make_unique<Child>(
          std::vector<std::string>{o_.self, "idle", "--port", std::to_string(didir_->port()), "--source",
                                   "127.0.0." + std::to_string(2 + k), "--count", std::to_string(c), "--prefix",
                                   "idle" + std::to_string(k)},
          ChildIo{.in = ChildIo::pipe, .out = ChildIo::pipe, .err = ChildIo::file, .errFile = work_ + "/idle.err"}));
    }
    long connected = 0, refused = 0;
    std::string error;
    for (auto& c : clients) {
      auto line = c->readLine(120s);
      long ok = 0, failed = 0;
      if (!line || std::sscanf(line->c_str(), "ready %ld %ld", &ok, &failed) != 2)
        error = "an idle client did not report";
      connected += ok;
      refused += failed;
    }
    // No baseline is needed, as this didir is fresh and its count starts at zero. Waiting makes
    // sure that the memory reading below includes all the connections.
    if (error.empty() && !didir_->waitCount("New device:", static_cast<uint64_t>(connected), 60s))
      error = "didir did not register every idle device";
    uint64_t rss1 = rssKiB(pid);
    int fds = openFiles(pid);
    for (auto& c : clients) {
      // Each client's answer is awaited before the CPU reading, so that this exchange stays
      // outside the window.
      c->writeLine("mark");
      c->readLine(10s);
    }
    double cpu0 = processCpuSeconds(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.idleWindow));
    double cpu = processCpuSeconds(pid) - cpu0;
    double w = std::chrono::duration<double>(Clock::now() - t0).count();
    // The value -1 stands for "no report yet"; afterwards it is the smallest figure of all the
    // clients.
    long least = -1, dropped = 0;
    unsigned long long pings = 0;
    for (auto& c : clients) {
      c->writeLine("report");
      auto line = c->readLine(10s);
      unsigned m = 0;
      unsigned long long total = 0, dead = 0;
      if (!line || std::sscanf(line->c_str(), "report %u %llu %llu", &m, &total, &dead) != 3) {
        // The run goes on with the other clients, so that all are told to quit in order; the error
        // fails the row at the end.
        error = "an idle client did not report";
        continue;
      }
      least = least < 0 ? m : std::min<long>(least, m);
      pings += total;
      dropped += static_cast<long>(dead);
    }
    uint64_t rss2 = rssKiB(pid);
    for (auto& c : clients) {
      c->writeLine("quit");
      c->wait(10000ms);
    }
    clients.clear();
    didir_->stop();
    didir_.reset();

    r.n = static_cast<int>(connected);
    r.cpuPercent = cpu / w * 100;
    if (connected > 0)
      r.rssPerConnKiB = (static_cast<double>(std::max(rss1, rss2)) - static_cast<double>(rss0)) / connected;
    r.pingMin = static_cast<int>(least);
    // One less than the number of whole 5 s stretches, as the window may begin at any point
    // between two pings: 30 s expects 5, and less than 10 s expects 0.
    r.pingExpected = std::max(0, static_cast<int>(std::floor(o_.idleWindow / 5)) - 1);
    r.dropped = dropped;
    r.notes = "RSS " + fmt("%.1f", r.rssPerConnKiB.value_or(0)) + " KiB each (" +
              fmt("%.0f", static_cast<double>(std::max(rss1, rss2)) / 1024) + " MiB in all, " +
              fmt("%.0f", static_cast<double>(rss0) / 1024) + " MiB before), " + std::to_string(fds) + " fds; " +
              std::to_string(pings) + " pings in " + fmt("%.0f", w) + " s, at least " + std::to_string(least) +
              " each; " + std::to_string(dropped) + " dropped" +
              (refused ? ", " + std::to_string(refused) + " could not connect" : std::string());
    if (connected == 0 && error.empty()) error = "no idle device connected";
    if (!error.empty())
      failRow(r, error);
    else if (dropped > 0 && o_.quick)
      failRow(r, std::to_string(dropped) + " idle devices dropped");
    outcome_.rows.push_back(r);
  }

  BenchOptions o_;  // a copy: a TLS run leaves out what it cannot measure
  BenchOutcome outcome_;
  // Declared before the servers' members, so it is destroyed after them.
  LoadEngine engine_;
  std::string work_, nginxPath_, wrkPath_;
  std::string cert_, key_;                              // a TLS run's certificate and key
  std::string didirTarget_, nginxTarget_, staticNote_;  // what the static run fetches
  size_t staticBytes_ = 0;
  std::unique_ptr<DidirProcess> didir_;
  std::unique_ptr<Child> nginx_;
  std::vector<pid_t> nginxWorkers_;
  uint16_t nginxPort_ = 0, endpointPort_ = 0;
  // Shared by all the scenarios that build tags, so that a number is not used twice in a run.
  int round_ = 0;
};

}  // namespace

// The object lives for this one call; its destructor ends any process still held once the outcome
// has been copied out.
BenchOutcome runBench(const BenchOptions& options) { return Bench(options).run(); }

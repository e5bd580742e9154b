// relaybench: measures didir's relay side by side with nginx's WebSocket
// proxy and with no hop at all, and prints one table.
//
//   relaybench run --didir PATH [options]   the whole run
//   relaybench idle ...                     one idle-device client process (started by run)

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "load.hpp"
#include "report.hpp"
#include "scenarios.hpp"

namespace {

// The defaults named here are plain text that the parser in runMain does not read, so a new option
// or a changed default has to be edited here as well.
const char* kUsage = R"(usage: relaybench run --didir PATH [options]
  --nginx PATH | --no-nginx     nginx binary (default: nginx from PATH or /usr/sbin)
  --wrk PATH | --no-wrk         wrk binary for the static run (default: wrk)
  --nginx-conf FILE             configuration template (default: the one in bench/)
  --out DIR                     write results.md and rtt.dat there
  --scenarios LIST              rtt,flood,slowflood,upload,cmd,static,idle,cluster (default: all)
  --variants LIST               didir,nginx,direct (default: all)
  --pairs LIST                  rtt pair counts (default: 1,10,100,1000)
  --flood-pairs N --upload-pairs N --cmd-clients LIST
  --slow-pairs N --slow-echo-pairs N   slowflood: readers (default 100) and echo pairs beside them (10)
  --slow-read MBPS              slowflood: what each reader takes at most, MB/s (default: 2)
  --seconds S --warmup S        measured window and warm-up of each round
  --repeat N                    runs of each round, median kept (default: 3)
  --idle N --idle-processes N --idle-window S
  --threads N                   generator threads per side (default: 4)
  --server-cpus LIST            run didir and nginx on these CPUs only, nginx with one worker per CPU
                                and didir with its loops from them; the generator keeps off them
  --tls                         rtt, flood and upload over wss, didir against nginx terminating TLS
                                (same certificate, same OpenSSL); no direct, cmd, static or idle runs
  --quick                       a tiny run that only proves the code works
  --keep                        keep the work directory with the logs
)";

// Empty items between commas are kept, but a trailing comma adds none: "a,,b" gives "a", "" and
// "b", while "a," gives only "a". An empty string gives an empty list.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

// An item that does not begin with a number makes std::stoi throw, which main reports together
// with the usage text.
std::vector<int> ints(const std::string& s) {
  std::vector<int> out;
  for (const auto& item : split(s)) out.push_back(std::stoi(item));
  return out;
}

// The link in /proc gives the full path even when the program was found through PATH and argv[0]
// is a bare name; argv[0] is only the fallback when the link cannot be read.
std::string selfPath(const char* argv0) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// Called after the rounds, so the date is the time at which the run finished.
RunInfo runInfo(int argc, char** argv, bool quick) {
  RunInfo info;
  info.quick = quick;
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  info.date = date;
  utsname u{};
  ::uname(&u);
  info.kernel = u.release;
  info.cores = static_cast<int>(std::thread::hardware_concurrency());
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      // The value follows a colon and one blank, hence the + 2: "model name : X" gives "X". The
      // first processor's line is enough, so the loop stops there.
      info.machine = line.substr(line.find(':') + 2);
      break;
    }
  // Some architectures have no "model name" line in /proc/cpuinfo; the machine type from uname,
  // such as aarch64, then stands in.
  if (info.machine.empty()) info.machine = u.machine;
  info.command = "relaybench";
  // Arguments are joined with single blanks and not quoted, so one that contains blanks shows up
  // as several words.
  for (int i = 1; i < argc; ++i) info.command.append(" ").append(argv[i]);
  return info;
}

// Parses the options, runs the bench and then prints and stores the report. Bad options leave by
// exception, before anything has been started; failed rounds still give a table, but turn the exit
// status into 1.
int runMain(int argc, char** argv) {
  BenchOptions o;
  o.self = selfPath(argv[0]);
  // The macro is a string literal joined to the file name when compiling, so the default points
  // into the source tree the program was built from.
  o.nginxConf = BENCH_SOURCE_DIR "/nginx.conf.in";
  // Remembers an explicit --pairs, the one setting of a round's size that --quick leaves alone.
  bool pairsGiven = false;
  // argv[1] is the word "run", which main has already checked.
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    // Takes the argument after the current option and moves i onto it, so the loop's own ++i then
    // steps past it. With --pairs at index 2, the list is read from index 3 and parsing goes on at
    // 4. An option branch must therefore call it exactly once.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(k + " needs a value");
      return argv[++i];
    };
    if (k == "--didir")
      o.didir = value();
    else if (k == "--nginx")
      o.nginx = value();
    else if (k == "--no-nginx")
      o.nginx.clear();
    else if (k == "--wrk")
      o.wrk = value();
    else if (k == "--no-wrk")
      o.wrk.clear();
    else if (k == "--nginx-conf")
      o.nginxConf = value();
    else if (k == "--out")
      o.out = value();
    else if (k == "--scenarios") {
      auto v = split(value());
      o.scenarios = {v.begin(), v.end()};
    } else if (k == "--variants") {
      auto v = split(value());
      o.variants = {v.begin(), v.end()};
    } else if (k == "--pairs") {
      o.rttPairs = ints(value());
      pairsGiven = true;
    } else if (k == "--flood-pairs")
      o.floodPairs = std::stoi(value());
    else if (k == "--slow-pairs")
      o.slowPairs = std::stoi(value());
    else if (k == "--slow-echo-pairs")
      o.slowEchoPairs = std::stoi(value());
    else if (k == "--slow-read")
      o.slowReadMBps = std::stod(value());
    else if (k == "--upload-pairs")
      o.uploadPairs = std::stoi(value());
    else if (k == "--cmd-clients")
      o.cmdClients = ints(value());
    else if (k == "--seconds")
      o.seconds = std::stod(value());
    else if (k == "--warmup")
      o.warmup = std::stod(value());
    else if (k == "--repeat")
      o.repeat = std::stoi(value());
    else if (k == "--idle")
      o.idleCount = std::stol(value());
    else if (k == "--idle-processes")
      o.idleProcesses = std::stoi(value());
    else if (k == "--idle-window")
      o.idleWindow = std::stod(value());
    else if (k == "--threads")
      o.userThreads = o.deviceThreads = std::stoi(value());
    else if (k == "--server-cpus")
      o.serverCpus = ints(value());
    else if (k == "--quick")
      o.quick = true;
    else if (k == "--keep")
      o.keep = true;
    else if (k == "--tls")
      o.tls = true;
    else
      throw std::invalid_argument("unknown option " + k);
  }
  if (o.didir.empty()) throw std::invalid_argument("--didir is required");
  // Applied after the whole command line has been read, so these values win over options such as
  // --seconds or --repeat wherever they stand relative to --quick.
  if (o.quick) {
    if (!pairsGiven) o.rttPairs = {3};
    o.floodPairs = o.uploadPairs = 2;
    o.slowPairs = 4;
    o.slowEchoPairs = 2;
    o.cmdClients = {4};
    o.seconds = 0.6;
    o.repeat = 1;
    o.warmup = 0.2;
    o.idleCount = 40;
    o.idleProcesses = 2;
    o.idleWindow = 1;
    o.clusterPairs = 3;
    o.clusterSeconds = 0.6;
    o.wrkSeconds = 1;
    o.wrkConnections = 8;
    o.wrkThreads = 2;
    o.userThreads = o.deviceThreads = 2;
  }

  BenchOutcome outcome = runBench(o);
  // The table, the targets and the plot data are all made from these rows, so the printed text and
  // the stored files agree.
  std::vector<Row> rows = withRatios(outcome.rows);
  RunInfo info = runInfo(argc, argv, o.quick);
  std::string text = header(info) + "\n" + markdownTable(rows) + "\nTargets:\n\n" + targetsText(rows);
  // Printed before any file is written: if create_directories throws, the results of a long run
  // are already on the terminal.
  std::cout << "\n" << text << std::flush;
  if (!o.out.empty()) {
    std::filesystem::create_directories(o.out);
    std::ofstream(o.out + "/results.md") << text;
    std::ofstream(o.out + "/rtt.dat") << rttPlotData(rows);
  }
  if (!outcome.ok) std::cerr << "relaybench: some rounds failed:\n" << outcome.log;
  return outcome.ok ? 0 : 1;
}

}  // namespace

// Exit status 2 means a usage error or an exception from the run, 1 that some rounds failed, and 0
// success. The idle client is dispatched first and gets the whole argv, including the word "idle".
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) return idleMain(argc, argv);
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    return runMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relaybench: %s\n%s", e.what(), kUsage);
    return 2;
  }
}

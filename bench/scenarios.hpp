#pragma once
// A whole benchmark run: what it starts, which scenarios, and their rows.

#include <set>
#include <string>
#include <vector>

#include "report.hpp"

struct BenchOptions {
  std::string self;  // this program, for the idle client processes
  std::string didir;
  std::string nginx = "nginx";  // empty: no nginx runs
  std::string wrk = "wrk";      // empty: no static run
  std::string nginxConf;        // the template
  std::string out;              // where results.md, rtt.dat (and the plot) go; empty: nowhere
  bool quick = false;
  bool keep = false;  // keep the work directory (logs, nginx prefix)
  std::set<std::string> scenarios{"rtt", "flood", "slowflood", "upload", "cmd", "static", "idle", "cluster"};
  std::set<std::string> variants{"didir", "nginx", "direct"};
  std::vector<int> rttPairs{1, 10, 100, 1000};
  int clusterPairs = 100;      // two nodes sharing a Redis: users on the device's node, then on the other
  double clusterSeconds = 30;  // long enough for the registry's 10 s refreshes to show
  int floodPairs = 10, uploadPairs = 10;
  // slowflood: flood sessions whose users read at most slowReadMBps each,
  // beside echo sessions timing a round trip every slowEchoGap seconds
  int slowPairs = 100, slowEchoPairs = 10;
  double slowReadMBps = 2, slowEchoGap = 0.01;
  size_t floodBytes = 16384, uploadBytes = 8192, ttyBytes = 8;
  std::vector<int> cmdClients{8, 64};
  double seconds = 3, warmup = 0.5;
  int repeat = 3;  // runs of each round; the median one is kept
  int userThreads = 4, deviceThreads = 4;
  std::vector<int> serverCpus;  // pin didir and nginx to the same cores; empty: any
  bool tls = false;             // relay scenarios over wss: didir with a certificate, nginx terminating TLS
  long idleCount = 0;           // 0: as many as didir's open-file limit allows
  int idleProcesses = 4;
  double idleWindow = 15;
  int wrkThreads = 4, wrkConnections = 64;
  double wrkSeconds = 3;
};

struct BenchOutcome {
  std::vector<Row> rows;  // raw rows, without ratios
  bool ok = true;         // every round ran cleanly and moved traffic
  std::string log;        // what went wrong, for the console
};

BenchOutcome runBench(const BenchOptions& options);

#pragma once
// One line of the results table, and the table, targets and plot data made
// from all of them.

#include <optional>
#include <string>
#include <vector>

struct Row {
  std::string scenario;                      // rtt, flood, upload, cmd, static, idle
  std::string variant;                       // didir, nginx, direct, or a ratio such as didir/nginx
  int n = 0;                                 // pairs, clients, connections or devices
  std::optional<double> p50, p90, p99, max;  // µs (ratio rows: the ratio)
  std::optional<double> rate;                // messages or requests per second
  std::optional<double> mbps;                // MB (10^6 bytes) per second
  std::optional<double> cpuPercent;          // server CPU, % of one core
  std::optional<double> cpuPerMsgUs;         // server CPU µs per relayed message or request
  std::optional<double> cpuPerMBms;          // server CPU ms per MB
  std::string notes;
  bool failed = false;
  bool ratio = false;
  // idle only
  std::optional<double> rssPerConnKiB;
  int pingMin = -1, pingExpected = 0;
  long dropped = 0;
};

struct RunInfo {
  std::string date, machine, kernel, command;
  int cores = 0;
  bool quick = false;
};

// Adds didir/nginx and didir/direct rows after each group of rtt, flood,
// upload and static rows.
std::vector<Row> withRatios(const std::vector<Row>& rows);

std::string markdownTable(const std::vector<Row>& rows);
// The targets, each with the measured figures and whether it holds.
std::string targetsText(const std::vector<Row>& rows);
// Lines "pairs didir_p50 didir_p90 didir_p99 nginx_... direct_..." in µs.
std::string rttPlotData(const std::vector<Row>& rows);
std::string header(const RunInfo& info);

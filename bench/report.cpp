/*
 * Turns measured rows into the text of a benchmark report: a Markdown table, target lines with
 * verdicts, plot data and a heading. withRatios copies the rows and adds comparison rows; the CPU
 * and static-file targets look for those, so targetsText needs its result and would otherwise call
 * them not measured. Figures are optional throughout: a missing one leaves a table cell empty,
 * drops out of a ratio and becomes NaN in the plot data. Nothing is kept between calls.
 */
#include "report.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

namespace {

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Whole microseconds from 100 up, one decimal below: 616.19 gives "616" and 42.37 gives "42.4". In
// a ratio row the figure has no unit, so it gets two decimals and a × instead.
std::string latency(const std::optional<double>& v, bool ratio) {
  if (!v) return "";
  if (ratio) return fmt("%.2f×", *v);
  return fmt(*v >= 100 ? "%.0f" : "%.1f", *v);
}

std::string number(const std::optional<double>& v, bool ratio, const char* f) {
  if (!v) return "";
  return ratio ? fmt("%.2f×", *v) : fmt(f, *v);
}

// Shortens large rates: 1,250,000 becomes "1.25M", 12,345 becomes "12k" and 9,999 stays "9999".
// The limits are tested from the largest down, so the order of the ifs matters.
std::string rateText(const std::optional<double>& v, bool ratio) {
  if (!v) return "";
  if (ratio) return fmt("%.2f×", *v);
  if (*v >= 1e6) return fmt("%.2fM", *v / 1e6);
  if (*v >= 1e4) return fmt("%.0fk", *v / 1e3);
  return fmt("%.0f", *v);
}

// Needs both figures and a divisor above zero; a baseline of 0 gives an empty cell rather than
// infinity.
std::optional<double> divide(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

// Each figure is a over b, so below 1 favours a for latency and CPU, above 1 for rates. The ratio
// flag makes the formatters write × and rttPlotData skip the row.
Row ratioRow(const Row& a, const Row& b) {
  Row r;
  r.scenario = a.scenario;
  r.variant = a.variant + "/" + b.variant;
  r.n = a.n;
  r.ratio = true;
  r.p50 = divide(a.p50, b.p50);
  r.p90 = divide(a.p90, b.p90);
  r.p99 = divide(a.p99, b.p99);
  r.max = divide(a.max, b.max);
  r.rate = divide(a.rate, b.rate);
  r.mbps = divide(a.mbps, b.mbps);
  r.cpuPercent = divide(a.cpuPercent, b.cpuPercent);
  r.cpuPerMsgUs = divide(a.cpuPerMsgUs, b.cpuPerMsgUs);
  r.cpuPerMBms = divide(a.cpuPerMBms, b.cpuPerMBms);
  return r;
}

// The result points into rows and holds only while that vector is unchanged. Failed rows count as
// absent.
const Row* find(const std::vector<Row>& rows, const std::string& scenario, const std::string& variant, int n) {
  for (const auto& r : rows)
    if (r.scenario == scenario && r.variant == variant && r.n == n && !r.failed) return &r;
  return nullptr;
}

std::string verdict(bool ok) { return ok ? "holds" : "SHORT"; }

}  // namespace

std::vector<Row> withRatios(const std::vector<Row>& rows) {
  std::vector<Row> out;
  for (size_t i = 0; i < rows.size();) {
    // Only adjacent rows form a group: it ends at the first row with another scenario or n. Rows
    // of one comparison must therefore arrive side by side.
    size_t j = i;
    while (j < rows.size() && rows[j].scenario == rows[i].scenario && rows[j].n == rows[i].n) ++j;
    // These point into the input and not into out, whose elements may move when it grows. A failed
    // row is copied but not compared.
    const Row *didir = nullptr, *nginx = nullptr, *direct = nullptr;
    for (size_t k = i; k < j; ++k) {
      out.push_back(rows[k]);
      if (rows[k].failed) continue;
      if (rows[k].variant == "didir") didir = &rows[k];
      if (rows[k].variant == "nginx") nginx = &rows[k];
      if (rows[k].variant == "direct") direct = &rows[k];
    }
    if (didir && nginx) out.push_back(ratioRow(*didir, *nginx));
    if (didir && direct) out.push_back(ratioRow(*didir, *direct));
    i = j;
  }
  return out;
}

std::string markdownTable(const std::vector<Row>& rows) {
  std::string t =
      "| scenario | variant | n | p50 µs | p90 µs | p99 µs | max µs | per s | MB/s | CPU % | CPU µs/msg | CPU ms/MB | "
      "notes |\n"
      "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|\n";
  for (const auto& r : rows) {
    t += "| " + r.scenario + " | " + r.variant + " | " + std::to_string(r.n) + " | " + latency(r.p50, r.ratio) + " | " +
         latency(r.p90, r.ratio) + " | " + latency(r.p99, r.ratio) + " | " + latency(r.max, r.ratio) + " | " +
         rateText(r.rate, r.ratio) + " | " + number(r.mbps, r.ratio, "%.0f") + " | " +
         number(r.cpuPercent, r.ratio, "%.0f") + " | " + number(r.cpuPerMsgUs, r.ratio, "%.2f") + " | " +
         number(r.cpuPerMBms, r.ratio, "%.2f") + " | " + (r.failed ? "FAILED: " : "") + r.notes + " |\n";
  }
  return t;
}

std::string targetsText(const std::vector<Row>& rows) {
  std::string t;
  auto line = [&](const std::string& target, const std::string& measured, std::optional<bool> ok) {
    t += "- " + target + ": " + (measured.empty() ? "not measured" : measured) +
         (ok ? " — " + verdict(*ok) : std::string()) + "\n";
  };
  // Judges one figure over all rows of a scenario and variant; each measured n must keep the
  // limit. With limit 0.7, ratios of 0.60 at 1 and 0.75 at 10 read "0.60× at 1 pair, 0.75× at 10
  // pairs" and SHORT. Without any figure the verdict is empty, not false.
  auto ratios = [&](const std::string& scenario, const std::string& variant,
                    std::function<std::optional<double>(const Row&)> field, double limit, const char* unit) {
    std::string measured;
    bool ok = true, any = false;
    for (const auto& r : rows) {
      if (r.scenario != scenario || r.variant != variant) continue;
      auto v = field(r);
      if (!v) continue;
      any = true;
      ok = ok && *v <= limit;
      std::string u = unit;
      if (r.n == 1 && !u.empty() && u.back() == 's') u.pop_back();
      measured += (measured.empty() ? "" : ", ") + fmt("%.2f×", *v) + " at " + std::to_string(r.n) + " " + u;
    }
    return std::make_pair(measured, any ? std::optional<bool>(ok) : std::nullopt);
  };

  auto [cpuMsg, cpuMsgOk] = ratios(
      "rtt", "didir/nginx", [](const Row& r) { return r.cpuPerMsgUs; }, 0.7, "pairs");
  line("relay CPU per relayed small message ≤ 0.7 × nginx's", cpuMsg, cpuMsgOk);
  auto [cpuMB, cpuMBOk] = ratios(
      "flood", "didir/nginx", [](const Row& r) { return r.cpuPerMBms; }, 1.0, "pairs");
  line("relay CPU per MB of 16 KiB messages ≤ 1.0 × nginx's", cpuMB, cpuMBOk);

  {
    std::string measured;
    bool ok = true, any = false;
    for (int n : {1, 10}) {
      const Row* d = find(rows, "rtt", "didir", n);
      const Row* x = find(rows, "rtt", "direct", n);
      // An n is passed over unless both rows have both quantiles. The p50 is judged by difference
      // and the p99 by ratio: 80 µs against 45 µs direct reads "+35.0 µs" and holds.
      if (!d || !x || !d->p50 || !x->p50 || !d->p99 || !x->p99) continue;
      any = true;
      double added = *d->p50 - *x->p50, p99 = *d->p99 / *x->p99;
      ok = ok && added <= 50 && p99 <= 2;
      measured += (measured.empty() ? "" : "; ") + std::to_string(n) + (n == 1 ? " pair: p50 " : " pairs: p50 ") +
                  fmt("%+.1f µs", added) + ", p99 " + fmt("%.2f×", p99);
    }
    line("added round trip ≤ +50 µs p50 over direct and p99 ≤ 2 × direct at 1 and 10 pairs", measured,
         any ? std::optional<bool>(ok) : std::nullopt);
  }

  for (const auto& r : rows) {
    if (r.scenario != "idle" || r.variant != "didir") continue;
    // Failed idle rows are judged as well. One that never got to measuring keeps pingMin at -1 and
    // pingExpected at 0, so it comes out as SHORT.
    bool pingsOk = r.dropped == 0 && r.pingMin >= r.pingExpected;
    bool ok = r.n >= 18000 && r.rssPerConnKiB && *r.rssPerConnKiB <= 6 && pingsOk && r.cpuPercent && *r.cpuPercent < 15;
    auto part = [](bool holds) { return std::string(holds ? " (holds)" : " (SHORT)"); };
    std::string measured = std::to_string(r.n) + " devices" + part(r.n >= 18000) + ", " +
                           (r.rssPerConnKiB ? fmt("%.2f KiB", *r.rssPerConnKiB) : std::string("?")) + " RSS each" +
                           part(r.rssPerConnKiB && *r.rssPerConnKiB <= 6) + ", " +
                           (pingsOk ? "every ping answered" : "pings missed or connections dropped") + part(pingsOk) +
                           ", " + (r.cpuPercent ? fmt("%.1f %%", *r.cpuPercent) : std::string("?")) + " of one core" +
                           part(r.cpuPercent && *r.cpuPercent < 15);
    line("idle: ≥ 18,000 devices, ≤ 6 KiB RSS each, every ping answered in time, < 15 % of one core", measured, ok);
  }

  for (const auto& r : rows) {
    if (r.scenario != "cmd" || r.variant != "didir" || r.failed) continue;
    bool ok = r.rate && *r.rate >= 10000 && r.p50 && *r.p50 < 1000;
    line("\"/cmd\" ≥ 10,000 requests/s, p50 < 1 ms (" + std::to_string(r.n) + " clients)",
         fmt("%.0f requests/s", r.rate.value_or(0)) + ", p50 " + fmt("%.0f µs", r.p50.value_or(0)), ok);
  }

  auto [stat, statOk] = ratios(
      "static", "didir/nginx", [](const Row& r) { return r.rate; }, 1e9, "connections");
  // The helper tests for "at most", while this target is "at least". The huge limit above lets it
  // just collect the text; here statOk is tested for having a value, and the real verdict replaces
  // it.
  if (statOk) {
    bool ok = true;
    for (const auto& r : rows)
      if (r.scenario == "static" && r.variant == "didir/nginx" && r.rate) ok = ok && *r.rate >= 0.8;
    statOk = ok;
  }
  line("static files ≥ 0.8 × nginx's requests/s", stat, statOk);
  return t;
}

std::string rttPlotData(const std::vector<Row>& rows) {
  // Sorted by pairs, so the lines come out in ascending order. Each line has ten columns, with NaN
  // for a variant that did not run, which keeps the later columns in place.
  std::map<int, std::map<std::string, const Row*>> byPairs;
  for (const auto& r : rows)
    if (r.scenario == "rtt" && !r.ratio && !r.failed) byPairs[r.n][r.variant] = &r;
  std::string t =
      "# pairs didir_p50 didir_p90 didir_p99 nginx_p50 nginx_p90 nginx_p99 direct_p50 direct_p90 direct_p99 (µs)\n";
  for (const auto& [n, variants] : byPairs) {
    t += std::to_string(n);
    for (const char* v : {"didir", "nginx", "direct"}) {
      auto it = variants.find(v);
      for (int q = 0; q < 3; ++q) {
        std::optional<double> x;
        if (it != variants.end()) x = q == 0 ? it->second->p50 : q == 1 ? it->second->p90 : it->second->p99;
        t += x ? fmt(" %.2f", *x) : std::string(" NaN");
      }
    }
    t += "\n";
  }
  return t;
}

std::string header(const RunInfo& info) {
  // Two spaces before a newline are a Markdown line break.
  return "Date: " + info.date + "  \nMachine: " + info.machine + ", " + std::to_string(info.cores) + " cores, Linux " +
         info.kernel + "  \nCommand: `" + info.command + "`" +
         (info.quick ? "  \n(quick run: figures are only a smoke test)" : "") + "\n";
}

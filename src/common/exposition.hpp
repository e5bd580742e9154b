#pragma once
// The Prometheus text exposition format (version 0.0.4), written by hand:
// no client library is packaged for C++ here. Names and label texts are the
// caller's; only label values are escaped.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Exposition {
 public:
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge, histogram or untyped.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample; `labels` is empty or `a="x",b="y"` (see labelPair).
  void sample(std::string_view name, std::string_view labels, double value);
  void sample(std::string_view name, std::string_view labels, uint64_t value);
  // The `_bucket`, `_sum` and `_count` lines of one histogram. `counts` holds
  // one non-cumulative count per bound and a last one for +Inf.
  void histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

  const std::string& text() const { return out; }

 private:
  void line(std::string_view name, std::string_view suffix, std::string_view labels, std::string_view extra,
            std::string_view value);
  std::string out;
};

// `name="value"` with the value escaped as the format requires.
std::string labelPair(std::string_view name, std::string_view value);
// A sample value as the format writes it ("+Inf", "NaN", shortest digits).
std::string sampleText(double value);

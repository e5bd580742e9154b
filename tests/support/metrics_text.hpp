#pragma once
// Reading the diagnostic listener's /metrics text.

#include <string>

// The value of one series (`name{labels}` as written) in `text`, or -1 when absent.
inline double metricSample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

/*
 * Collects metrics in one string in the Prometheus text format. family() writes the header of a
 * metric, and sample() and histogram() add its value lines through line(), which joins name,
 * labels and value. The order of calls is the order of the output, so family() belongs before the
 * samples of its name.
 */
#include "common/exposition.hpp"

#include <charconv>
#include <cmath>

namespace {

void appendEscaped(std::string& out, std::string_view text, bool isHelp) {
  for (char ch : text) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '"' && !isHelp)
      out += "\\\"";
    else
      out += ch;
  }
}

}  // namespace

std::string sampleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Writes the shortest digits that read back as the same double. That takes at most 24
  // characters, so the buffer suffices and ec is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string labelPair(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  appendEscaped(out, value, false);
  out += '"';
  return out;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, true);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Exposition::line(std::string_view name, std::string_view suffix, std::string_view labels, std::string_view extra,
                      std::string_view value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void Exposition::sample(std::string_view name, std::string_view labels, double value) {
  line(name, "", labels, "", sampleText(value));
}

void Exposition::sample(std::string_view name, std::string_view labels, uint64_t value) {
  line(name, "", labels, "", std::to_string(value));
}

void Exposition::histogram(std::string_view name, std::string_view labels, std::span<const double> bounds,
                           std::span<const uint64_t> counts, double sum) {
  uint64_t total = 0;
  // Turns separate counts into running totals: bounds {1, 5} with counts {2, 3, 4} give 2 for
  // le="1", 5 for le="5" and 9 for le="+Inf", and _count repeats the 9. counts needs one entry
  // more than bounds, or the +Inf line is not written.
  for (size_t i = 0; i <= bounds.size() && i < counts.size(); ++i) {
    total += counts[i];
    std::string le = labelPair("le", i < bounds.size() ? sampleText(bounds[i]) : "+Inf");
    line(name, "_bucket", labels, le, std::to_string(total));
  }
  line(name, "_sum", labels, "", sampleText(sum));
  line(name, "_count", labels, "", std::to_string(total));
}

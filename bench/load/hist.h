// Latency histogram in nanoseconds: exact below 128 ns, then 64 buckets per power of two
// (under 1.6 % error), so workers can ship it as text and the conductor can merge them.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace load {

class Hist {
 public:
  Hist() : counts(128 + 57 * 64, 0) {}

  void Record(uint64_t ns) {
    ++counts[index(ns)];
    ++total;
  }
  uint64_t Count() const { return total; }
  void Clear() {
    std::fill(counts.begin(), counts.end(), 0);
    total = 0;
  }
  void Merge(const Hist& o) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
    total += o.total;
  }
  // The value below which a fraction q of the records lie (bucket midpoint); 0 when empty.
  double Quantile(double q) const {
    if (total == 0) return 0;
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen >= want) return mid(i);
    }
    return mid(counts.size() - 1);
  }
  std::string Encode() const {
    std::ostringstream out;
    bool first = true;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      out << (first ? "" : ",") << i << ':' << counts[i];
      first = false;
    }
    if (first) out << '-';
    return out.str();
  }
  static Hist Decode(const std::string& text) {
    Hist h;
    if (text == "-") return h;
    std::istringstream in(text);
    size_t i;
    uint64_t n;
    char colon, comma;
    while (in >> i >> colon >> n) {
      if (i < h.counts.size()) {
        h.counts[i] += n;
        h.total += n;
      }
      in >> comma;
    }
    return h;
  }

 private:
  static size_t index(uint64_t v) {
    if (v < 128) return v;
    int e = 63 - __builtin_clzll(v);
    uint64_t m = (v >> (e - 6)) & 63;
    return 128 + static_cast<size_t>(e - 7) * 64 + m;
  }
  static double mid(size_t i) {
    if (i < 128) return static_cast<double>(i);
    size_t e = 7 + (i - 128) / 64, m = (i - 128) % 64;
    double lo = static_cast<double>((64 + m) << (e - 6));
    return lo + static_cast<double>(uint64_t{1} << (e - 6)) / 2;
  }
  std::vector<uint64_t> counts;
  uint64_t total = 0;
};

}  // namespace load

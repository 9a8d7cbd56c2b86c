/*
 * Settles once per process which instruction-set level the kernels run at. The first call of
 * level(), ceiling() or refusal() builds the result behind choice(): levels() probes the
 * processor, then the environment variable may lower the best level found. A refused value throws
 * nothing here; it leaves the best level in use and a message in refusal().
 */
#include "core/isa.h"
#include <cstdlib>

namespace tavlo {
namespace isa {

namespace {

constexpr const char* kVariable = "PYTAVLO_ISA";

bool runs(Level l) {
#if TV_ISA_DISPATCH
  __builtin_cpu_init();
#if __GNUC__ >= 12
  if (l == kV4) return __builtin_cpu_supports("x86-64-v4");
  if (l == kV3) return __builtin_cpu_supports("x86-64-v3");
#else
  // These features must cover the pre-12 TV_TARGET_V3 and TV_TARGET_V4 lists, or a chosen clone
  // could hit an illegal instruction.
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
                  __builtin_cpu_supports("bmi2");
  if (l == kV4)
    return v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
  if (l == kV3) return v3;
#endif
#endif
  // The baseline always passes, so levels() is never empty and front() in choice() is valid.
  return l == kBaseline;
}

std::string joined(const std::vector<Level>& ls) {
  std::string s;
  for (Level l : ls) s += (s.empty() ? "" : ", ") + std::string(name(l));
  return s;
}

// The value as the refusal shows it: between double quotes, blanks kept, a quote, a backslash and
// the control characters escaped, so that "x86-64-v3 " or a trailing newline can be seen.
std::string quoted(const std::string& v) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "\"";
  // Unsigned, because a signed byte above 0x7f would be negative and pass the test for control
  // characters.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') s += {'\\', char(c)};
    else if (c == '\n') s += "\\n";
    else if (c == '\t') s += "\\t";
    else if (c == '\r') s += "\\r";
    else if (c < 0x20 || c == 0x7f) s += {'\\', 'x', hex[c >> 4], hex[c & 15]};
    else s += char(c);
  }
  return s + "\"";
}

struct Choice {
  Level level = kBaseline;
  Level ceiling = kV4;
  std::string refusal;
};

const Choice& choice() {
  // A function-local static, so kernel pointers set during static initialization can call it in
  // any order.
  static const Choice c = [] {
    Choice out;
    const std::vector<Level> ok = levels();
    out.level = ok.front();
    const char* v = std::getenv(kVariable);
    if (!v || !*v) return out;
    const std::string want(v);
    for (Level l : {kV4, kV3, kBaseline}) {
      if (want != name(l)) continue;
      // Levels compare by number: asking for kV4 (2) where the best is kV3 (1) is refused.
      if (l > out.level) {
        out.refusal = std::string(kVariable) + "=" + quoted(want) + ": this " +
                      (TV_ISA_DISPATCH ? "processor" : "build") +
                      " cannot run that level; allowed values: " + joined(ok);
        return out;
      }
      // The ceiling drops too, which also holds back code that picks its level by ceiling().
      out.level = out.ceiling = l;
      return out;
    }
    out.refusal = std::string(kVariable) + "=" + quoted(want) +
                  " names no instruction-set level; allowed values: " + joined(ok);
    return out;
  }();
  return c;
}

}  // namespace

const char* name(Level l) { return l == kV4 ? "x86-64-v4" : l == kV3 ? "x86-64-v3" : "baseline"; }

std::vector<Level> levels() {
  std::vector<Level> out;
  for (Level l : {kV4, kV3, kBaseline})
    if (runs(l)) out.push_back(l);
  return out;
}

Level level() { return choice().level; }
Level ceiling() { return choice().ceiling; }
const std::string& refusal() { return choice().refusal; }

}  // namespace isa
}  // namespace tavlo

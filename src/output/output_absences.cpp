#include "src/output/output_absences.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "src/output/output_results.hpp"
#include "src/core/report.hpp"
#include "src/core/store.hpp"
#include "src/core/text_io.hpp"

namespace velno {

namespace {

// Only reflections with h^2 + k^2 + l^2 up to this enter the classes: low-angle reflections are
// strong, so an absence shows clearly there.
constexpr long long kMaxIndexSquare = 100;
constexpr int kClasses = 8;

// One parity class per value 4*(h odd) + 2*(k odd) + (l odd): eee, eeo, eoe, ..., ooo.
struct ParityClasses {
  std::array<int, kClasses> count{};
  std::array<double, kClasses> sum{};
};

int parity_class(const Hkl& hkl) {
  return 4 * (hkl[0] % 2 != 0) + 2 * (hkl[1] % 2 != 0) + (hkl[2] % 2 != 0);
}

// A lattice condition and the parities of h, k, l (1 = odd) it forbids.
struct AbsenceCondition {
  const char* text;
  bool (*forbids)(int h, int k, int l);
};

constexpr std::array<AbsenceCondition, 8> kConditions = {{
    {" A centering", [](int, int k, int l) { return (k + l) % 2 == 1; }},
    {" B centering", [](int h, int, int l) { return (h + l) % 2 == 1; }},
    {" C centering", [](int h, int k, int) { return (h + k) % 2 == 1; }},
    {" I centering", [](int h, int k, int l) { return (h + k + l) % 2 == 1; }},
    {" F centering", [](int h, int k, int l) { return !(h == k && k == l); }},
    {" A halving", [](int h, int, int) { return h == 1; }},
    {" B halving", [](int, int k, int) { return k == 1; }},
    {" C halving", [](int, int, int l) { return l == 1; }},
}};

ParityClasses collect_parity_classes() {
  ParityClasses classes;
  const std::vector<double> esd = sequence_esds();
  for (int iseq = 1; iseq <= G.NSEQ; ++iseq) {
    const Hkl& hkl = G.HKL[G.SEQ_FIRST[iseq]];
    const long long index_square = 1LL * hkl[0] * hkl[0] + 1LL * hkl[1] * hkl[1] + 1LL * hkl[2] * hkl[2];
    if (esd[iseq] <= 0.0 || index_square > kMaxIndexSquare) continue;
    const int c = parity_class(hkl);
    ++classes.count[c];
    classes.sum[c] += G.COUNTS_SEQ[iseq] / esd[iseq];
  }
  return classes;
}

// Mean of each class; a class of fewer than two reflections keeps its sum (0 when empty).
std::array<double, kClasses> class_means(const ParityClasses& classes) {
  std::array<double, kClasses> mean{};
  for (int c = 0; c < kClasses; ++c) {
    mean[c] = classes.count[c] < 2 ? classes.sum[c] : classes.sum[c] / classes.count[c];
  }
  return mean;
}

void log_parity_classes(const ParityClasses& classes, const std::array<double, kClasses>& mean) {
  std::string means = "  Ave Ints";
  std::string counts = "  Num Ave";
  for (int c = 0; c < kClasses; ++c) {
    means += fmt_f(mean[c], 6, 1);
    counts += fmt_i(classes.count[c], 6);
  }
  log_line("  hkl        eee   eeo   eoe   eoo   oee   oeo   ooe   ooo");
  log_line(means + " sig");
  log_line(counts);
}

// The largest class mean among the classes that each condition forbids.
std::array<double, kConditions.size()> condition_tests(const std::array<double, kClasses>& mean) {
  std::array<double, kConditions.size()> test{};
  for (std::size_t i = 0; i < kConditions.size(); ++i) {
    bool any = false;
    for (int c = 0; c < kClasses; ++c) {
      if (!kConditions[i].forbids(c / 4, c / 2 % 2, c % 2)) continue;
      test[i] = any ? std::max(test[i], mean[c]) : mean[c];
      any = true;
    }
  }
  return test;
}

// Whether the lattice centring in use (a letter of ICENTRE) forbids what a centring condition
// (A, B, C, I or F) forbids: its own condition, and for F the A, B and C ones as well.
bool lattice_has_condition(char lattice, char condition) {
  return lattice == condition || (lattice == 'F' && (condition == 'A' || condition == 'B' || condition == 'C'));
}

// A centring that the absences show and the lattice in use does not have changes the completeness
// and the files' space group: the user must hear of it.  F, where shown, stands for A, B and C too.
void warn_centring_not_in_use(const std::array<double, kConditions.size()>& test, double threshold, double smallest) {
  const char lattice = centring_letter();
  std::string shown;
  for (std::size_t i = 0; i < kConditions.size(); ++i) {
    const std::string_view text = kConditions[i].text;
    if (!text.ends_with("centering") || !(test[i] < threshold || test[i] == smallest)) continue;
    if (!lattice_has_condition(lattice, text[1])) shown += text[1];
  }
  if (shown.find('F') != std::string::npos) shown = "F";
  if (shown.empty()) return;
  std::string letters(1, shown[0]);
  for (std::size_t i = 1; i < shown.size(); ++i) letters += std::string(" or ") + shown[i];
  const std::string in_use(1, lattice);
  both_line("WARNING: Systematic absences show " + letters + " centring, which the lattice in use (" + in_use +
            ") does not have: the completeness and the files' space group assume " + in_use);
}

}  // namespace

void OUTPUT_SYSTEM_ABSENCES() {
  log_heading("Search for odd/even systematic absences");
  log_line("");
  const ParityClasses classes = collect_parity_classes();
  const std::array<double, kClasses> mean = class_means(classes);
  log_parity_classes(classes, mean);

  const auto test = condition_tests(mean);
  const double smallest = *std::min_element(test.begin(), test.end());
  const double largest = *std::max_element(test.begin(), test.end());
  std::string verdict;
  if (smallest == 0.0) {
    verdict = "HKLs appear to be generated using";
  } else if (smallest < 1.0) {
    verdict = "Systematic absences are consistent with";
  } else if (smallest < std::max(2.0, largest / 10.0)) {
    verdict = "Systematic absences are possibly consistent with";
  } else {
    G.ABSENCES_VERDICT = "No systematic absences found";
    log_line("");
    log_line("  " + G.ABSENCES_VERDICT);
    return;
  }
  // Conditions close to the best one are listed with it; the best one is listed even when its
  // mean is so negative that the threshold falls below it.
  const double threshold = 1.5 * smallest + 0.1;
  for (std::size_t i = 0; i < kConditions.size(); ++i) {
    if (test[i] < threshold || test[i] == smallest) verdict += kConditions[i].text;
  }
  G.ABSENCES_VERDICT = verdict;
  log_line("");
  log_line("  " + verdict);
  if (smallest != 0.0) {
    screen_line(verdict);
    screen_line("");
  }
  if (smallest < 1.0) warn_centring_not_in_use(test, threshold, smallest);
}

}  // namespace velno

/*
 * Turns a simulated data set into the input of an interactive run: cell files first, then the
 * GEASC intensity files, then the options file. One GeascHeader supplies the detector geometry
 * twice, as the key lines of each GEASC file and in the conversion of pixel positions to lengths,
 * so undoing the conversion with the printed header gives the pixels back. The options file is
 * made by exchanging the global options and the working directory around a single call. File names
 * need the base name that write_data_set stores beforehand.
 */
#include "tools/simulate_interactive.hpp"

#include <array>
#include <filesystem>
#include <ostream>
#include <string>

#include "src/input/options.hpp"
#include "src/core/report.hpp"
#include "src/core/text_io.hpp"
#include "tools/simulate_output.hpp"

namespace velno::sim {

namespace {

// The crystal-system word of a cell file that gives the symmetry class (or, for class 6, the
// hexagonal family whose class the options file then restores).
const char* system_word(int itype) {
  // Each test relies on the earlier ones having returned: 2 to 4 give tetragonal, 6 and 7
  // hexagonal, 9 to 11 monoclinic, and anything above 11 triclinic. Reordering them would change
  // the words.
  if (itype == 1) return "cubic";
  if (itype <= 4) return "tetragonal";
  if (itype == 5) return "orthorhombic";
  if (itype <= 7) return "hexagonal";
  if (itype == 8) return "rhombohedral";
  if (itype <= 11) return "monoclinic";
  return "triclinic";
}

void write_cell_file(const DataSet& data, int image) {
  const std::array<const char*, 6> names = {"A", "B", "C", "ALPHA", "BETA", "GAMMA"};
  AtomicFile file(path_in_dir(data, file_name(data, image, ".ldm")));
  std::ostream& out = file.stream();
  out << "! Cell of simulated image " << image << ", seed " << data.config.seed << "\n";
  out << "SYSTEM " << system_word(data.config.itype) << "\n";
  for (std::size_t i = 0; i < names.size(); ++i) out << (i > 0 ? " " : "") << names[i] << " " << free_real_text(data.cell[i]);
  out << "\nLATTICE " << data.config.centring << "\n";
  file.commit();
}

std::string key_line(const char* key, double value, int width, int decimals) {
  return key + fmt_f(value, width, decimals) + "\n";
}

// n integer fields of the given width holding 0.
std::string zero_fields(int n, int width) {
  std::string text;
  for (int i = 0; i < n; ++i) text += fmt_i(0, width);
  return text;
}

// The four records of one reflection; the fields the reader does not use hold zeros.
std::string reflection_records(const SpotRecord& s, const GeascHeader& g) {
  // With NUMX 4000 and rast 0.1, xc_s is 200 - 5 = 195, so pixel 2100 becomes 210 - 195 - 5 =
  // 10.00, which is 100 pixels from the centre. fidx cancels out of the result but must match the
  // header line.
  const double x = s.x * g.rast - g.xc_s - g.fidx;
  const double y = s.y / g.ysca * g.rast - g.yc_s - g.fidy;
  std::string text = fmt_i(s.hkl[0], 5) + fmt_i(s.hkl[1], 5) + fmt_i(s.hkl[2], 5) + fmt_f(x, 12, 2) +
                     fmt_f(y, 12, 2) + fmt_f(s.wav, 8, 3) + fmt_i(s.imult, 7) + zero_fields(3, 2) +
                     zero_fields(4, 5) + "\n";
  text += fmt_es(s.noise_free, 12, 4) + fmt_i(0, 6) + fmt_es(0.0, 12, 4) + "\n";
  text += zero_fields(6, 7) + zero_fields(6, 6) + "\n";
  text += fmt_i(s.counts, 7) + zero_fields(5, 7) + fmt_i(s.esd, 6) + zero_fields(5, 6) + "\n";
  return text;
}

// Walks the spots once with a running index, so they must be stored in ascending order of image; a
// spot out of order would stop the walk for the images after it. An image without spots still gets
// a file, announcing 0 reflections.
void write_geasc_files(const DataSet& data) {
  const GeascHeader g = simulated_geasc_header(data);
  std::size_t next = 0;
  for (int image = 1; image <= data.config.images; ++image) {
    // The end of the image's run is found before writing, because the count stands ahead of the
    // records.
    std::size_t last = next;
    while (last < data.spots.size() && data.spots[last].image == image) ++last;
    AtomicFile file(path_in_dir(data, file_name(data, image, ".geasc")));
    std::ostream& out = file.stream();
    out << "Simulated image " << image << " of " << data.config.images << ", seed " << data.config.seed << "\n";
    out << key_line("CTOF ", g.ctof, 10, 3) << key_line("RAST ", g.rast, 10, 3) << key_line("YSCA ", g.ysca, 12, 5)
        << key_line("XC_S ", g.xc_s, 12, 5) << key_line("YC_S ", g.yc_s, 12, 5) << key_line("FIDX ", g.fidx, 12, 5)
        << key_line("FIDY ", g.fidy, 12, 5);
    out << "REFLECTION DATA" << fmt_i(static_cast<long long>(last - next), 7) << " REFLECTIONS\n";
    for (; next < last; ++next) out << reflection_records(data.spots[next], g);
    file.commit();
  }
}

}  // namespace

// Written by velno's own writer in the data set's directory.
void write_options_file(const DataSet& data) {
  const std::filesystem::path directory = std::filesystem::path(path_in_dir(data, "velno.opt")).parent_path();
  const std::filesystem::path previous = std::filesystem::current_path();
  // CREATE_OPTIONS_FILE takes no arguments, so its options and its directory are passed through
  // G.opt and the working directory, and both are put back afterwards.
  const Options truth_options = G.opt;
  G.opt = data.suite_options;
  std::filesystem::current_path(directory.empty() ? "." : directory);
  CREATE_OPTIONS_FILE();
  std::filesystem::current_path(previous);
  G.opt = truth_options;
}

GeascHeader simulated_geasc_header(const DataSet& data) {
  GeascHeader g;
  g.ctof = data.radius * g.rast;
  g.xc_s = 0.5 * G.NUMX * g.rast - g.fidx;
  g.yc_s = 0.5 * G.NUMY * g.rast - g.fidy;
  return g;
}

void write_interactive_files(const DataSet& data) {
  for (int image = 1; image <= data.config.images; ++image) write_cell_file(data, image);
  write_geasc_files(data);
  write_options_file(data);
}

}  // namespace velno::sim

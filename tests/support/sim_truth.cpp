/*
 * Parses a truth file line by line into a SimTruth and hands its parameters and counts back by
 * name. The first word of a line selects the record; blank lines and comments are skipped, and an
 * unknown word or an unreadable field ends the reading with an exception that gives the path and
 * line number. Looking up an absent name throws too, so a test cannot go on with a silent zero.
 */
#include "tests/support/sim_truth.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velno::test {

namespace {

[[noreturn]] void malformed(const std::filesystem::path& path, int line_number, const std::string& line) {
  throw std::runtime_error(path.string() + ":" + std::to_string(line_number) + ": malformed truth line: " + line);
}

// Reads in file order, which is not the member order of SimSpot: imult comes before x. After one
// failed extraction the later ones fail as well, so a single check covers all sixteen fields.
bool read_spot(std::istringstream& in, SimSpot& s) {
  return static_cast<bool>(in >> s.file_number >> s.hkl[0] >> s.hkl[1] >> s.hkl[2] >> s.itwin >> s.wav >> s.imult >>
                           s.x >> s.y >> s.tth >> s.counts >> s.esd >> s.true_intensity >> s.factor >> s.status >>
                           s.extra_counts);
}

}  // namespace

double SimTruth::param(const std::string& name) const {
  const auto it = scalar.find(name);
  if (it == scalar.end()) throw std::out_of_range("truth has no parameter " + name);
  return it->second;
}

double SimTruth::param(const std::string& name, int index) const {
  const auto it = indexed.find(name);
  if (it == indexed.end() || !it->second.contains(index)) {
    throw std::out_of_range("truth has no parameter " + name + " " + std::to_string(index));
  }
  return it->second.at(index);
}

int SimTruth::count(const std::string& name) const {
  const auto it = counts.find(name);
  if (it == counts.end()) throw std::out_of_range("truth has no count " + name);
  return it->second;
}

SimTruth read_truth(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open truth file " + path.string());
  SimTruth truth;
  int line_number = 0;
  for (std::string line; std::getline(file, line);) {
    ++line_number;
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind) || kind[0] == '#') continue;
    if (kind == "param") {
      std::string name;
      double first = 0, second = 0;
      if (!(in >> name >> first)) malformed(path, line_number, line);
      // A second number turns the first into an index: "param FILE_SCALE 3 0.95" sets
      // indexed["FILE_SCALE"][3] to 0.95, while "param TWIN_RATIO 0.8" sets scalar["TWIN_RATIO"]
      // to 0.8. A repeated entry replaces the earlier one.
      if (in >> second) {
        truth.indexed[name][static_cast<int>(first)] = second;
      } else {
        truth.scalar[name] = first;
      }
    } else if (kind == "count") {
      std::string name;
      int value = 0;
      if (!(in >> name >> value)) malformed(path, line_number, line);
      truth.counts[name] = value;
    } else if (kind == "spot") {
      SimSpot spot;
      if (!read_spot(in, spot)) malformed(path, line_number, line);
      truth.spots.push_back(spot);
    } else if (kind == "overlap") {
      SimOverlap o;
      int equivalent = 0;
      if (!(in >> o.file_number >> o.hkl[0] >> o.hkl[1] >> o.hkl[2] >> o.partner_hkl[0] >> o.partner_hkl[1] >>
            o.partner_hkl[2] >> o.partner_intensity >> equivalent)) {
        malformed(path, line_number, line);
      }
      // Any integer other than 1 counts as not equivalent.
      o.equivalent = equivalent == 1;
      truth.overlaps.push_back(o);
    } else if (kind == "outlier") {
      SimOutlier o;
      if (!(in >> o.file_number >> o.hkl[0] >> o.hkl[1] >> o.hkl[2] >> o.itwin >> o.offset)) {
        malformed(path, line_number, line);
      }
      truth.outliers.push_back(o);
    } else {
      malformed(path, line_number, line);
    }
  }
  return truth;
}

}  // namespace velno::test

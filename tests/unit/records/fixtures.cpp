/*
 * Loads golden record cases from text files and runs them against named readers. Files are parsed
 * line by line into cases that remember where their expected line stands; the runner calls the
 * case's reader and compares the text or error it returns. That position matters when placeholders
 * are to be filled, since the runner then writes the actual text back into the same line of the
 * fixture file.
 */
#include "tests/unit/records/fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace pelnix::test {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlaceholder = "<?>";

// Without PELNIX_SOURCE_DIR the path is relative, so the tests must then be started in the source
// root.
fs::path family_folder(std::string_view family) {
  const char* source = std::getenv("PELNIX_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests" / "fixtures" / "records" / family;
}

std::vector<std::string> read_lines(const fs::path& file) {
  // Binary mode keeps the bytes as they are, which matters because values are compared exactly and
  // files may be written back.
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A case together with what the loader and the blessing step need but a reader does not: the full
// path, the index of the expected line and which parts have been seen.
struct Parsed {
  FixtureCase c;
  fs::path path;
  std::size_t expected_index = 0;  // the out:/err: line, counted from 0
  bool has_input = false;
  bool has_expected = false;
};

// Both views point into the line that was split and are valid only as long as it is.
struct Field {
  std::string_view key;
  std::string_view value;
};

// "key: value", the value taken byte for byte after the one separating space.
Field split_field(std::string_view line) {
  // A line without a colon gives an empty key, which the caller reports. For "text:  a" the key is
  // "text" and the value " a", because just one space is removed.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

// Returns false when the key is not an input kind, which lets the caller try it as out or err.
// Repeated input lines of a case are joined with a line break: "text: {" and then "text: }" give
// "{\n}".
bool set_input(Parsed& p, std::string_view key, std::string_view value) {
  using Input = FixtureCase::Input;
  Input kind;
  if (key == "text")
    kind = Input::Text;
  else if (key == "bytes")
    kind = Input::Bytes;
  else if (key == "page")
    kind = Input::Page;
  else if (key == "body")
    kind = Input::Body;
  else if (key == "body-raw")
    kind = Input::RawBody;
  else
    return false;
  // The flag is tested and not the text, so an empty first line still counts as a line of the
  // input.
  if (p.has_input) {
    EXPECT_EQ(p.c.input, kind) << p.c.file << ":" << p.c.line << ": inputs of two kinds";
    p.c.input_text += '\n';
  }
  p.c.input = kind;
  p.c.input_text += value;
  p.has_input = true;
  return true;
}

void parse_file(const fs::path& path, std::vector<Parsed>& out) {
  const std::vector<std::string> lines = read_lines(path);
  std::string reader;
  std::vector<std::string> args;
  // Points into out, which may move its elements when it grows. That is harmless here because
  // growth happens only at the emplace_back below, which sets the pointer anew.
  Parsed* current = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const int line_no = static_cast<int>(i + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("@ ")) {
      std::istringstream words{std::string(line.substr(2))};
      words >> reader;
      args.clear();
      for (std::string w; words >> w;) args.push_back(w);
      // A new reader line ends the case before it; input or expected lines are then refused until
      // the next "== " line.
      current = nullptr;
      continue;
    }
    if (line.starts_with("== ")) {
      current = &out.emplace_back();
      current->path = path;
      current->c.file = path.filename().string();
      current->c.line = line_no;
      current->c.title = std::string(line.substr(3));
      current->c.reader = reader;
      current->c.args = args;
      continue;
    }
    const Field f = split_field(line);
    if (current == nullptr || f.key.empty()) {
      ADD_FAILURE() << path.filename().string() << ":" << line_no << ": not part of a case";
      continue;
    }
    if (set_input(*current, f.key, f.value)) continue;
    // A second out or err line does not get in here and is reported as unexpected below.
    if ((f.key == "out" || f.key == "err") && !current->has_expected) {
      current->c.expect_error = f.key == "err";
      current->c.expected = std::string(f.value);
      current->expected_index = i;
      current->has_expected = true;
      continue;
    }
    ADD_FAILURE() << path.filename().string() << ":" << line_no << ": unexpected line";
  }
}

std::vector<Parsed> load_parsed(std::string_view family) {
  const fs::path folder = family_folder(family);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  }
  // Directory iteration has no defined order, so sorting makes the order of cases the same on each
  // run.
  std::sort(files.begin(), files.end());
  std::vector<Parsed> out;
  for (const fs::path& f : files) parse_file(f, out);
  // An empty family would otherwise pass without having tested anything.
  EXPECT_FALSE(out.empty()) << "no fixture cases in " << folder;
  for (const Parsed& p : out) {
    EXPECT_TRUE(p.has_input && p.has_expected)
        << p.c.file << ":" << p.c.line << ": a case needs one input and one out: or err:";
  }
  return out;
}

// The expected text with every placeholder as a capture of one word.
std::regex placeholder_pattern(std::string_view expected) {
  // Characters with a meaning in a regular expression are escaped, so the text around a
  // placeholder must match literally. For example "column <?>." becomes "column ([^\s`]+)\.",
  // which accepts "column 12." but not "column .".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string pattern;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = expected.find(kPlaceholder, at);
    // After the last placeholder next is npos; the length is then far too large and substr cuts it
    // at the end of the text.
    const std::string literal(expected.substr(at, next - at));
    pattern += std::regex_replace(literal, special, R"(\$&)");
    if (next == std::string_view::npos) break;
    pattern += R"(([^\s`]+))";
    at = next + kPlaceholder.size();
  }
  return std::regex(pattern);
}

bool bless_requested() {
  const char* v = std::getenv("PELNIX_BLESS_FIXTURES");
  return v != nullptr && std::string_view(v) == "1";
}

void rewrite_line(const fs::path& path, std::size_t index, const std::string& text) {
  // The file is read afresh, so lines filled in for earlier cases are kept. One line replaces one
  // line, which keeps the indexes of later cases right; the text has no line break, as neither the
  // expected line nor a placeholder match can contain one.
  std::vector<std::string> lines = read_lines(path);
  lines.at(index) = text;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& l : lines) out << l << '\n';
}

}  // namespace

std::vector<FixtureCase> load_fixture_family(std::string_view family) {
  std::vector<FixtureCase> out;
  for (Parsed& p : load_parsed(family)) out.push_back(std::move(p.c));
  return out;
}

void run_fixture_family(std::string_view family,
                        const std::map<std::string, FixtureReader>& readers) {
  const bool bless = bless_requested();
  for (const Parsed& p : load_parsed(family)) {
    const FixtureCase& c = p.c;
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": " + c.title);
    const auto reader = readers.find(c.reader);
    if (reader == readers.end()) {
      ADD_FAILURE() << "no reader named " << c.reader;
      continue;
    }
    const Outcome got = reader->second(c);
    const bool got_error = !got.has_value();
    const std::string& text = got_error ? got.error() : *got;
    // A success where an error was expected, or the reverse, is reported by itself, even if the
    // two texts happen to be equal.
    if (got_error != c.expect_error) {
      ADD_FAILURE() << (got_error ? "failed with: " : "read as: ") << text << "\nexpected "
                    << (c.expect_error ? "error: " : "output: ") << c.expected;
      continue;
    }
    if (c.expected.find(kPlaceholder) == std::string::npos) {
      EXPECT_EQ(text, c.expected);
      continue;
    }
    // The whole text must match, so a difference before or after the placeholder prevents
    // blessing, and the case fails even when blessing is on.
    const bool fits = std::regex_match(text, placeholder_pattern(c.expected));
    if (bless && fits) {
      rewrite_line(p.path, p.expected_index, (c.expect_error ? "err: " : "out: ") + text);
      continue;
    }
    ADD_FAILURE() << "placeholder left in the fixture; actual text: " << text
                  << (fits ? "" : "\n(and it differs around the placeholder)");
  }
}

}  // namespace pelnix::test

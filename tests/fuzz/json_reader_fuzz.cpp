// Fuzz target of the JSON reader: any input is read as a generic value, as buffered content,
// skipped, and read as records of every shape the framework supports. Nothing may crash, leak
// or recurse without bound, and whatever reads must read again, unchanged, once written.
// Built and run by scripts/fuzz-json; the unit tests replay it over the public parsing suite.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "tests/unit/json/sample_records.hpp"

namespace {

using namespace pelnix;
using namespace pelnix::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::string written(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <class T>
void read_as(std::string_view text, const Value* tree) {
  TextReader r(text);
  T out{};
  if (Codec<T>::from_text(r, out) && r.finish()) {
    const std::string once = written(out);
    TextReader again(once);
    T back{};
    check(Codec<T>::from_text(again, back) && again.finish());
    check(written(back) == once);
  }
  if (tree != nullptr) {
    for (TreeMode mode : {TreeMode::Page, TreeMode::Buffered}) {
      TreeCtx ctx{mode, {}};
      T from_tree{};
      if (Codec<T>::from_tree(*tree, from_tree, ctx)) written(from_tree);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Value value;
  bool parsed = false;
  {
    TextReader r(text);
    parsed = r.read_value(value, true) && r.finish();
    if (parsed) {
      const std::string once = written(value);
      TextReader again(once);
      Value back;
      check(again.read_value(back, true) && again.finish());
      check(back == value);
    }
  }
  {
    TextReader r(text);
    Value content;
    r.read_value(content, false);
  }
  {
    TextReader r(text);
    r.skip_value();
  }
  const Value* tree = parsed ? &value : nullptr;
  read_as<sample::Message>(text, tree);
  read_as<sample::Conversation>(text, tree);
  read_as<sample::Request>(text, tree);
  read_as<sample::Job>(text, tree);
  read_as<sample::ReadResult>(text, tree);
  read_as<sample::Selection>(text, tree);
  read_as<std::vector<sample::Kind>>(text, tree);
  return 0;
}

#pragma once

// A benchmark program's own flags, each "--NAME=VALUE", taken out of its command line; what is
// left (the program's name first) goes on to Google Benchmark's Initialize, which refuses flags
// it does not know.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnix::bench {

class BenchFlags {
 public:
  // `names` are the program's own flags, without the dashes and the "=".
  BenchFlags(int argc, char** argv, std::initializer_list<std::string_view> names) {
    for (int i = 0; i < argc; ++i) {
      std::string_view arg = argv[i];
      const std::string_view* own = nullptr;
      for (const std::string_view& name : names)
        if (i > 0 && arg.starts_with("--") && arg.substr(2).starts_with(name) &&
            arg.substr(2 + name.size()).starts_with('='))
          own = &name;
      if (own != nullptr)
        values_.emplace_back(std::string(*own), std::string(arg.substr(own->size() + 3)));
      else
        rest_.push_back(argv[i]);
    }
    rest_argc_ = static_cast<int>(rest_.size());
    rest_.push_back(nullptr);
  }

  // The value given last for `name`; none when it was not given.
  std::optional<std::string> get(std::string_view name) const {
    std::optional<std::string> value;
    for (const auto& [given, v] : values_)
      if (given == name) value = v;
    return value;
  }

  // The rest of the command line, for benchmark::Initialize(flags.rest_argc(), flags.rest_argv()).
  int* rest_argc() { return &rest_argc_; }
  char** rest_argv() { return rest_.data(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<char*> rest_;
  int rest_argc_ = 0;
};

}  // namespace pelnix::bench

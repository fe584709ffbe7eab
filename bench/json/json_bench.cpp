// Reading a sync page of 100 messages into records, and parsing and writing a 1 MiB generic
// value, against Boost.JSON's DOM parse of the same bytes in the same process.

#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>

#include "bench/json/sync_page.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/records/messages.hpp"

namespace {

using namespace pelnix;

// Built on the first call and kept for the life of the process, so the three sync page benchmarks
// read the same bytes. They call it ahead of their loops, which keeps the building out of the
// times.
const std::string& page_text() {
  static const std::string text = bench::sync_page_text(100);
  return text;
}

// Message-like objects, nested arrays, numbers of each class and escaped strings, to 1 MiB.
const std::string& large_text() {
  static const std::string text = [] {
    std::string out = "[";
    // The size is tested before an object is added, so the text holds whole objects and ends a
    // little past 1,048,576 bytes.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i != 0) out += ',';
      // For i = 301 this gives seq 301, neg -2107, ratio 301.25 and big 1e1. The modulo holds the
      // exponent at 299 or less, within the range of a double. In the raw strings \" and \t stay
      // two characters each, so they reach the parser as JSON escapes.
      out +=
          R"({"seq":)" + std::to_string(i) + R"(,"neg":-)" + std::to_string(i * 7) +
          R"(,"ratio":)" + std::to_string(i) + R"(.25,"big":1e)" + std::to_string(i % 300) +
          R"(,"text":"message number )" + std::to_string(i) +
          R"( with \"quotes\", a tab\t and ünïcödé","tags":["a","bb","ccc"],"flags":[true,false,null],)"
          R"("nested":{"z":1,"y":[1,2,[3,4,{"x":"deep"}]]}})";
    }
    out += "]";
    return out;
  }();
  return text;
}

void SyncPageRecords(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    // The span views the cached text as bytes, so no copy of the input enters the time.
    auto page = records::sync_page_from_json(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!page) state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SyncPageRecords);

void SyncPageBoostDom(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    // Malformed text makes this parse throw, so there is no result to check. Freeing the DOM at
    // the end of the iteration is part of the time.
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SyncPageBoostDom);

void SyncPageGenericValue(benchmark::State& state) {
  const std::string& text = page_text();
  for (auto _ : state) {
    auto v = json::parse_json_value(std::string_view(text));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SyncPageGenericValue);

void LargeValueParseWrite(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    auto v = json::parse_json_value(std::string_view(text));
    if (!v) state.SkipWithError(v.error().message().c_str());
    // The value and the string are both made and freed inside the iteration. The rate below counts
    // the input bytes once, so it is that of the whole round trip.
    std::string out = json::write_json_value(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LargeValueParseWrite)->Unit(benchmark::kMillisecond);

// Set against LargeValueParseWrite, which does the same parse, this shows what the writing adds.
void LargeValueParse(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    auto v = json::parse_json_value(std::string_view(text));
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LargeValueParse)->Unit(benchmark::kMillisecond);

void LargeBoostDom(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LargeBoostDom)->Unit(benchmark::kMillisecond);

// The Boost.JSON counterpart of LargeValueParseWrite, with the same input and the same way of
// counting bytes.
void LargeBoostDomParseWrite(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LargeBoostDomParseWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

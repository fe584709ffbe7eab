#pragma once

// Records declared, not hand-serialised.
//
// HOW TO DECLARE A RECORD
//
// In the header, beside the type and in its namespace (so argument-dependent lookup finds it):
//
//   struct Conversation {
//     Uuid id;
//     std::optional<std::string> title;   // optional: missing or null reads as absent
//     std::vector<User> members;
//     std::int64_t latest_seq = 0;        // a default is the member's initial value
//   };
//   const json::RecordDesc& json_descriptor(json::Tag<Conversation>);      //
//   core/json/describe.hpp
//
// In the .cpp file, the table: keys in declaration order (the written order), each with its rule.
//
//   const json::RecordDesc& json_descriptor(json::Tag<Conversation>) {
//     static const json::RecordDesc desc = json::record<Conversation>("Conversation",
//         json::field<&Conversation::id>("id"),
//         json::field<&Conversation::title>("title"),
//         json::field<&Conversation::members>("members"),
//         json::field<&Conversation::latest_seq>("latest_seq", json::defaulted));
//     return desc;
//   }
//
// Rules of a field:
//   (none)            required; in the array form an element that must be there
//   std::optional<X>  missing or null is absent; written as null; in the array form it must
//                     stand (as null when absent) unless it is also json::defaulted
//   json::defaulted   may be missing (keeps the member's initial value) but refuses null unless
//                     it is optional; in the array form it may be left off the end
//   json::omit_if_absent  an absent optional is left out on output instead of written as null
//   json::flatten<&Job::transfer>()  the keys of another record at this record's top level
// Options of a record (chained): .deny_unknown_fields(), .object_only() (no array form); a
// variant takes .deny_unknown_fields() too.
// The expected texts follow from the name: "struct Conversation", "struct Conversation with 4
// elements"; a variant's "struct variant Enum::Variant with 1 element".
//
// Unit enum (values 0..n-1, the strings in the same order):
//   enum class Direction { Upload, Download };
//   const json::UnitEnumDesc& json_descriptor(json::Tag<Direction>) {
//     static const json::UnitEnumDesc desc{"Direction", {"upload", "download"}};
//     return desc;
//   }
//
// Internally tagged enum, a std::variant whose alternatives are the variants' structs, listed in
// the same order:
//   using ShareSource = std::variant<ShareFile, ShareFolder, ShareDropped>;
//   static const json::TaggedEnumDesc desc = json::tagged_enum<ShareSource>("ShareSource", "kind",
//       json::variant<ShareFile>("file", "File"),
//       json::variant<ShareFolder>("folder", "Folder"),
//       json::variant<ShareDropped>("dropped", "Dropped",
//       json::field<&ShareDropped::ticket>("ticket")));
//
// Untagged enum, a std::variant whose alternatives are tried in order (each must be readable):
//   static const json::UntaggedEnumDesc desc = json::untagged_enum<ReadResult>("ReadResult");
//
// Reading and writing (Result<T> fails with the exact text of the fault):
//   json::parse<User>(text_or_bytes)        whole JSON text (only white space may follow)
//   json::from_page_value<User>(value)      a value the page sent (no positions)
//   json::from_buffered<User>(value)        buffered content
//   json::to_json(user) / json::append_json(out, user) / json::write(writer, user)
//   Codec<T>::from_text(reader, out)        inside a hand-written reader; false on a fault
//
// Other types: specialise json::Codec<T> with from_text, from_tree and write (see the ones
// below). Field types that come with the framework: std::string, bool, std::int64_t,
// std::uint64_t, std::uint8_t, Usize, Uuid, std::filesystem::path, Value, std::optional<X>,
// std::vector<X> (a byte string is std::vector<std::uint8_t>), std::array<std::uint8_t, N>,
// std::map<Uuid, X>, std::map<std::string, X>.

#include <span>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/json/json.hpp"
#include "core/util/error.hpp"

namespace pelnix::json {

// ---- Entry points ----------------------------------------------------------------------------

template <class T>
Result<T> parse(TextReader& r) {
  T out{};
  if (!Codec<T>::from_text(r, out) || !r.finish()) return fail(r.fault().text);
  return out;
}

// A whole JSON text, given as text or as bytes.
template <class T>
Result<T> parse(std::string_view text) {
  TextReader r(text);
  return parse<T>(r);
}
template <class T>
Result<T> parse(std::span<const std::uint8_t> bytes) {
  TextReader r(bytes);
  return parse<T>(r);
}

template <class T>
Result<T> from_tree(const Value& v, TreeMode mode) {
  T out{};
  TreeCtx ctx{mode, {}};
  if (!Codec<T>::from_tree(v, out, ctx)) return fail(std::move(ctx.fault.text));
  return out;
}
template <class T>
Result<T> from_page_value(const Value& v) {
  return from_tree<T>(v, TreeMode::Page);
}
template <class T>
Result<T> from_buffered(const Value& v) {
  return from_tree<T>(v, TreeMode::Buffered);
}

template <class T>
void write(Writer& w, const T& in) {
  Codec<T>::write(w, in);
}
template <class T>
void append_json(std::string& out, const T& in) {
  Writer w(out);
  Codec<T>::write(w, in);
}
template <class T>
std::string to_json(const T& in) {
  std::string out;
  append_json(out, in);
  return out;
}
// For records that hold a file path, whose writing fails when the path is not UTF-8.
template <class T>
Result<std::string> try_to_json(const T& in) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, in);
  if (w.failed()) return fail(w.error());
  return out;
}

}  // namespace pelnix::json

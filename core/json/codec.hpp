/*
 * Maps C++ types to JSON and back through descriptors built from member pointers. The declaring
 * functions wrap each member in plain function pointers that take void*, so the algorithms can be
 * ordinary functions; Codec<T> picks the algorithm for a type and passes its descriptor, and the
 * algorithms can come back to Codec through those pointers. Reading has two parallel paths, from
 * text through TextReader and from a Value with a TreeCtx; in both, false means failure. A void*
 * must point to the very type its descriptor was built for, as nothing checks this at run time.
 */
#pragma once

// The machinery behind declared records (see core/json/record.hpp for how to declare one):
// descriptors, codecs of the field types, and the reading and writing algorithms.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::json {

// Where an in-memory value came from decides a few texts: a page value (the page's command
// arguments, already read whole) or buffered content (a copy taken inside a tagged or untagged
// enum or for flattened keys).
enum class TreeMode : std::uint8_t { Page, Buffered };

// Carries the mode and the fault through one read of an in-memory value. fail() returns false so
// that a reader can record the text and leave in one statement; the fault is marked as having no
// position.
struct TreeCtx {
  TreeMode mode = TreeMode::Page;
  Fault fault;
  bool fail(std::string text) {
    fault.text = std::move(text);
    fault.positioned = false;
    return false;
  }
};

// Declared but not defined, so using a type that has no specialisation is a compile error.
template <class T>
struct Codec;

// ---- Field rules -----------------------------------------------------------------------------

struct FieldOptions {
  bool has_default = false;
  bool omit_if_absent = false;
  // Each flag is set if either side sets it: `defaulted | omit_if_absent` gives {true, true}.
  friend constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
    return {a.has_default || b.has_default, a.omit_if_absent || b.omit_if_absent};
  }
};
inline constexpr FieldOptions defaulted{true, false};
inline constexpr FieldOptions omit_if_absent{false, true};

// One member of a record with its type erased. An ordinary field fills from_text, from_tree and
// write; a flattened one leaves these null and fills inner, member and member_const instead, so
// test `flatten` before calling any of them.
struct FieldDesc {
  // A view, not a copy: the text must outlive the descriptor, as a string literal does.
  std::string_view name;
  std::string quoted;  // "name": as written
  bool has_default = false;
  bool optional = false;
  bool omit_if_absent = false;
  bool flatten = false;
  bool (*from_text)(TextReader&, void* record) = nullptr;
  bool (*from_tree)(const Value&, void* record, TreeCtx&) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  // Null unless the member is a std::optional.
  bool (*absent)(const void* record) = nullptr;
  // Flattened fields: the inner record and where it lives in the outer one.
  const RecordDesc* (*inner)() = nullptr;
  void* (*member)(void* record) = nullptr;
  const void* (*member_const)(const void* record) = nullptr;
};

struct RecordDesc {
  std::string name;
  std::string expected;        // "struct User"
  std::string expected_array;  // "struct User with 2 elements"
  std::vector<FieldDesc> fields;
  std::vector<std::string_view> keys;  // for the unknown-field text
  bool deny_unknown = false;
  bool array_form = true;
  int flatten_index = -1;

  // Callable on a temporary only, to be chained onto record(...). It returns a reference to that
  // same temporary, so the result must be stored by value within the same expression.
  RecordDesc&& deny_unknown_fields() && {
    deny_unknown = true;
    return std::move(*this);
  }
  RecordDesc&& object_only() && {
    array_form = false;
    return std::move(*this);
  }
  // Gives the position in `fields`, or -1 for an unknown key. Flattened entries are skipped
  // because they have no name of their own; their keys belong to the inner record.
  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].flatten && fields[i].name == key) return static_cast<int>(i);
    }
    return -1;
  }
};

// An enumerator's numeric value is its index in `variants`, so the enumerators must count up from
// 0 in the order listed here.
struct UnitEnumDesc {
  std::string name;
  std::vector<std::string_view> variants;
};

struct TaggedEnumDesc {
  struct Variant {
    std::string_view tag;
    RecordDesc record;
    // Replaces whatever the enum holds with a fresh alternative and returns its address, ready to
    // be filled as a record.
    void* (*emplace)(void* value) = nullptr;
    // Returns null when the enum holds a different alternative.
    const void* (*get)(const void* value) = nullptr;
  };
  std::string name;
  std::string tag_key;
  std::string expected;  // "internally tagged enum X"
  std::vector<Variant> variants;
  std::vector<std::string_view> tags;
  std::size_t (*index)(const void* value) = nullptr;
};

struct UntaggedEnumDesc {
  struct Variant {
    bool (*from_tree)(const Value&, void* value, TreeCtx&) = nullptr;
    // Valid only while the enum holds this entry's alternative; choose the entry with `index`
    // first.
    void (*write)(Writer&, const void* value) = nullptr;
  };
  std::string name;
  std::string no_match;  // "data did not match any variant of untagged enum X"
  std::vector<Variant> variants;
  std::size_t (*index)(const void* value) = nullptr;
};

// ---- The algorithms (record.cpp) -------------------------------------------------------------

bool read_record(TextReader& r, const RecordDesc& d, void* out);
bool read_record(const Value& v, const RecordDesc& d, void* out, TreeCtx& ctx);
void write_record(Writer& w, const RecordDesc& d, const void* in);

// `out` receives a position in the descriptor's variants, which Codec casts to the enum type.
bool read_unit_enum(TextReader& r, const UnitEnumDesc& d, std::size_t& out);
bool read_unit_enum(const Value& v, const UnitEnumDesc& d, std::size_t& out, TreeCtx& ctx);

bool read_tagged_enum(TextReader& r, const TaggedEnumDesc& d, void* out);
bool read_tagged_enum(const Value& v, const TaggedEnumDesc& d, void* out, TreeCtx& ctx);
void write_tagged_enum(Writer& w, const TaggedEnumDesc& d, const void* in);

bool read_untagged_enum(TextReader& r, const UntaggedEnumDesc& d, void* out);
bool read_untagged_enum(const Value& v, const UntaggedEnumDesc& d, void* out, TreeCtx& ctx);

// Extra elements of an in-memory array of which `n` were expected.
bool fail_extra_elements(std::size_t len, std::size_t n, TreeCtx& ctx);

// ---- Declaring -------------------------------------------------------------------------------

namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Splits a member pointer into its class and its field type: &User::name with a std::string member
// gives User and std::string. For an inherited member Class is the base, so the field does not fit
// record() for the derived type.
template <auto M>
struct MemberOf;
template <class C, class F, F C::*M>
struct MemberOf<M> {
  using Class = C;
  using Field = F;
};

std::string quoted_key(std::string_view name);
void finish_record(RecordDesc& d, std::string_view name, std::string_view expected_prefix);

}  // namespace detail

// A field of record C, as record<C>() takes it.
template <class C>
struct FieldOf {
  // C is not stored; it exists so that record<C>() can refuse another type's fields at compile
  // time.
  FieldDesc desc;
};

// Builds the entry for one member. M is a template argument and not a captured value, so the
// lambdas below capture nothing and convert to plain function pointers.
template <auto M>
FieldOf<typename detail::MemberOf<M>::Class> field(std::string_view name,
                                                   FieldOptions options = {}) {
  using C = typename detail::MemberOf<M>::Class;
  using F = typename detail::MemberOf<M>::Field;
  FieldDesc f;
  f.name = name;
  f.quoted = detail::quoted_key(name);
  f.has_default = options.has_default;
  // Taken from the member's type, not from the options.
  f.optional = detail::is_optional<F>;
  f.omit_if_absent = options.omit_if_absent;
  f.from_text = [](TextReader& r, void* rec) {
    return Codec<F>::from_text(r, static_cast<C*>(rec)->*M);
  };
  f.from_tree = [](const Value& v, void* rec, TreeCtx& ctx) {
    return Codec<F>::from_tree(v, static_cast<C*>(rec)->*M, ctx);
  };
  f.write = [](Writer& w, const void* rec) { Codec<F>::write(w, static_cast<const C*>(rec)->*M); };
  if constexpr (detail::is_optional<F>) {
    f.absent = [](const void* rec) { return !(static_cast<const C*>(rec)->*M).has_value(); };
  }
  return {std::move(f)};
}

// Declares a member whose own fields appear among those of the outer record. It has no name or
// codec calls, just the way to the inner descriptor and to the inner object's address.
template <auto M>
FieldOf<typename detail::MemberOf<M>::Class> flatten() {
  using C = typename detail::MemberOf<M>::Class;
  using F = typename detail::MemberOf<M>::Field;
  FieldDesc f;
  f.flatten = true;
  // Looked up when called, not while the outer descriptor is being built. Taking the address
  // requires json_descriptor to return a reference, and the descriptor must be a RecordDesc, so
  // other kinds of type cannot be flattened.
  f.inner = [] { return &json_descriptor(Tag<F>{}); };
  f.member = [](void* rec) -> void* { return &(static_cast<C*>(rec)->*M); };
  f.member_const = [](const void* rec) -> const void* { return &(static_cast<const C*>(rec)->*M); };
  return {std::move(f)};
}

// Fields keep the order of the arguments, since the comma fold runs from left to right.
template <class C, std::same_as<FieldOf<C>>... Fields>
RecordDesc record(std::string_view name, Fields... fields) {
  RecordDesc d;
  (d.fields.push_back(std::move(fields.desc)), ...);
  // Runs last, when the list of fields is complete.
  detail::finish_record(d, name, "struct ");
  return d;
}

// One alternative of a tagged enum before it joins its descriptor: `tag` goes into the variant's
// tag, while `name` is used to name its record. V binds it to the C++ type, so its fields must be
// members of V.
template <class V>
struct VariantOf {
  std::string_view tag;
  std::string_view name;
  std::vector<FieldDesc> fields;
  bool deny_unknown = false;
  VariantOf&& deny_unknown_fields() && {
    deny_unknown = true;
    return std::move(*this);
  }
};

template <class V, std::same_as<FieldOf<V>>... Fields>
VariantOf<V> variant(std::string_view tag, std::string_view name, Fields... fields) {
  VariantOf<V> v{tag, name, {}, false};
  (v.fields.push_back(std::move(fields.desc)), ...);
  return v;
}

namespace detail {
void finish_tagged(TaggedEnumDesc& d, std::string_view name, std::string_view tag_key);
}

template <class E, class... Vs>
TaggedEnumDesc tagged_enum(std::string_view name, std::string_view tag_key,
                           VariantOf<Vs>... variants) {
  // index() below reports the position in the std::variant, so entry i of `variants` has to
  // describe alternative i. A different order would pair values with the wrong tag and fields.
  static_assert(std::is_same_v<E, std::variant<Vs...>>,
                "the variants must be the alternatives of the enum's std::variant, in order");
  TaggedEnumDesc d;
  d.name = name;
  auto add = [&]<class V>(VariantOf<V> v) {
    TaggedEnumDesc::Variant out;
    out.tag = v.tag;
    out.record.fields = std::move(v.fields);
    out.record.deny_unknown = v.deny_unknown;
    // For an enum X and a variant Y the record is called "X::Y", and the prefix makes clear that
    // it is a variant.
    detail::finish_record(out.record, std::string(name) + "::" + std::string(v.name),
                          "struct variant ");
    // Emplacing by type compiles only if V occurs once in the std::variant, so two variants cannot
    // share a C++ type.
    out.emplace = [](void* e) -> void* { return &static_cast<E*>(e)->template emplace<V>(); };
    out.get = [](const void* e) -> const void* { return std::get_if<V>(static_cast<const E*>(e)); };
    d.variants.push_back(std::move(out));
  };
  (add(std::move(variants)), ...);
  d.index = [](const void* e) { return static_cast<const E*>(e)->index(); };
  detail::finish_tagged(d, name, tag_key);
  return d;
}

// Needs no list of variants: the index sequence makes one entry per alternative of E, in the order
// of the std::variant.
template <class E>
UntaggedEnumDesc untagged_enum(std::string_view name) {
  UntaggedEnumDesc d;
  d.name = name;
  d.no_match = "data did not match any variant of untagged enum " + std::string(name);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (d.variants.push_back(
         UntaggedEnumDesc::Variant{[](const Value& v, void* e, TreeCtx& ctx) {
                                     // The alternative is emplaced before it is read, so a failed
                                     // attempt leaves the enum holding it, perhaps partly filled.
                                     // Emplacing another alternative discards that remainder.
                                     return Codec<std::variant_alternative_t<I, E>>::from_tree(
                                         v, static_cast<E*>(e)->template emplace<I>(), ctx);
                                   },
                                   [](Writer& w, const void* e) {
                                     // std::get throws if another alternative is held, so the
                                     // entry must be the one that `index` names.
                                     Codec<std::variant_alternative_t<I, E>>::write(
                                         w, std::get<I>(*static_cast<const E*>(e)));
                                   }}),
     ...);
  }(std::make_index_sequence<std::variant_size_v<E>>{});
  d.index = [](const void* e) { return static_cast<const E*>(e)->index(); };
  return d;
}

// ---- Codecs of described types ---------------------------------------------------------------

template <class T>
concept Described = requires { json_descriptor(Tag<T>{}); };

// Serves types that have a json_descriptor. The descriptor's type selects the algorithm at compile
// time, and the last branch takes whatever is not a unit enum, record or tagged enum as an
// untagged enum.
template <Described T>
struct Codec<T> {
  using Desc = std::remove_cvref_t<decltype(json_descriptor(Tag<T>{}))>;
  static const Desc& desc() { return json_descriptor(Tag<T>{}); }

  static bool from_text(TextReader& r, T& out) {
    if constexpr (std::is_same_v<Desc, UnitEnumDesc>) {
      std::size_t i = 0;
      if (!read_unit_enum(r, desc(), i)) return false;
      // Assigned only after success, so a failed read leaves the enum unchanged. The other kinds
      // are read in place and may be left partly filled.
      out = static_cast<T>(i);
      return true;
    } else if constexpr (std::is_same_v<Desc, RecordDesc>) {
      return read_record(r, desc(), &out);
    } else if constexpr (std::is_same_v<Desc, TaggedEnumDesc>) {
      return read_tagged_enum(r, desc(), &out);
    } else {
      return read_untagged_enum(r, desc(), &out);
    }
  }
  static bool from_tree(const Value& v, T& out, TreeCtx& ctx) {
    if constexpr (std::is_same_v<Desc, UnitEnumDesc>) {
      std::size_t i = 0;
      if (!read_unit_enum(v, desc(), i, ctx)) return false;
      out = static_cast<T>(i);
      return true;
    } else if constexpr (std::is_same_v<Desc, RecordDesc>) {
      return read_record(v, desc(), &out, ctx);
    } else if constexpr (std::is_same_v<Desc, TaggedEnumDesc>) {
      return read_tagged_enum(v, desc(), &out, ctx);
    } else {
      return read_untagged_enum(v, desc(), &out, ctx);
    }
  }
  static void write(Writer& w, const T& in) {
    if constexpr (std::is_same_v<Desc, UnitEnumDesc>) {
      // An enumerator with value 2 writes variants[2]. There is no range check, so the value must
      // be one of those declared.
      w.string(desc().variants[static_cast<std::size_t>(in)]);
    } else if constexpr (std::is_same_v<Desc, RecordDesc>) {
      write_record(w, desc(), &in);
    } else if constexpr (std::is_same_v<Desc, TaggedEnumDesc>) {
      write_tagged_enum(w, desc(), &in);
    } else {
      // Untagged enums need no writing algorithm: the held alternative writes itself, with nothing
      // around it to say which one it was.
      desc().variants[desc().index(&in)].write(w, &in);
    }
  }
};

// ---- Codecs of plain types (codecs.cpp) ------------------------------------------------------

// T names a type, which parentheses would not parse as.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PELNIX_JSON_PLAIN_CODEC(T)                               \
  template <>                                                    \
  struct Codec<T> {                                              \
    static bool from_text(TextReader& r, T& out);                \
    static bool from_tree(const Value& v, T& out, TreeCtx& ctx); \
    static void write(Writer& w, const T& in);                   \
  }
// NOLINTEND(bugprone-macro-parentheses)

PELNIX_JSON_PLAIN_CODEC(std::string);
PELNIX_JSON_PLAIN_CODEC(bool);
PELNIX_JSON_PLAIN_CODEC(std::int64_t);
PELNIX_JSON_PLAIN_CODEC(std::uint64_t);
PELNIX_JSON_PLAIN_CODEC(std::uint8_t);
// Must be a type distinct from std::uint64_t, or this would define the same specialisation twice.
PELNIX_JSON_PLAIN_CODEC(Usize);
PELNIX_JSON_PLAIN_CODEC(Uuid);
PELNIX_JSON_PLAIN_CODEC(std::filesystem::path);
PELNIX_JSON_PLAIN_CODEC(Value);
#undef PELNIX_JSON_PLAIN_CODEC

// "invalid type: {found}, expected {expected}" for an in-memory value.
std::string invalid_type_text(const Value& v, std::string_view expected);

// Maps null to an empty optional and anything else to T. When T fails to read, the optional is
// left engaged, because it is emplaced first.
template <class T>
struct Codec<std::optional<T>> {
  static bool from_text(TextReader& r, std::optional<T>& out) {
    // In JSON only null starts with n, so one character decides; read_null() still has to accept
    // the whole word.
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    return Codec<T>::from_text(r, out.emplace());
  }
  static bool from_tree(const Value& v, std::optional<T>& out, TreeCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::from_tree(v, out.emplace(), ctx);
  }
  static void write(Writer& w, const std::optional<T>& in) {
    if (in) {
      Codec<T>::write(w, *in);
    } else {
      w.null();
    }
  }
};

// Reading appends to `out` without clearing it, so callers must pass an empty vector to get just
// the elements of the input.
template <class T>
struct Codec<std::vector<T>> {
  static bool from_text(TextReader& r, std::vector<T>& out) {
    if (r.peek() != '[') return r.fail_invalid_type("a sequence");
    if (!r.begin_array()) return false;
    bool first = true;
    for (;;) {
      switch (r.next_element(first)) {
        case TextReader::Step::Failed:
          return false;
        case TextReader::Step::End:
          return true;
        case TextReader::Step::Item:
          // The element is added before it is read, so after a failure the vector ends with an
          // incomplete one. place_fault() is called for failures inside an element, while a failed
          // step above returns directly.
          if (!Codec<T>::from_text(r, out.emplace_back())) return r.place_fault();
      }
    }
  }
  static bool from_tree(const Value& v, std::vector<T>& out, TreeCtx& ctx) {
    const Array* a = v.as_array();
    if (a == nullptr) return ctx.fail(invalid_type_text(v, "a sequence"));
    // The element count is known here, unlike when reading text, so the vector need not regrow
    // when it starts out empty.
    out.reserve(a->size());
    for (const Value& e : *a) {
      if (!Codec<T>::from_tree(e, out.emplace_back(), ctx)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& in) {
    w.begin_array();
    for (const T& e : in) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A fixed-length byte array: exactly N integers 0 to 255.
bool read_fixed_bytes(TextReader& r, std::span<std::uint8_t> out);
bool read_fixed_bytes(const Value& v, std::span<std::uint8_t> out, TreeCtx& ctx);
void write_bytes(Writer& w, std::span<const std::uint8_t> in);

// N is fixed by the type, and the array converts to a span, so one pair of functions serves arrays
// of any length.
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static bool from_text(TextReader& r, std::array<std::uint8_t, N>& out) {
    return read_fixed_bytes(r, out);
  }
  static bool from_tree(const Value& v, std::array<std::uint8_t, N>& out, TreeCtx& ctx) {
    return read_fixed_bytes(v, out, ctx);
  }
  static void write(Writer& w, const std::array<std::uint8_t, N>& in) { write_bytes(w, in); }
};

// Map keys: UUID text (any accepted form) or any text.
bool read_map_key(TextReader& r, std::string_view name, Uuid& out);
bool read_map_key(std::string_view name, Uuid& out, TreeCtx& ctx);
void write_map_key(Writer& w, const Uuid& key);
// Any text is a valid string key, so this cannot fail; the result exists to match the Uuid
// overload.
inline bool read_map_key(TextReader&, std::string_view name, std::string& out) {
  out.assign(name);
  return true;
}
inline bool read_map_key(std::string_view name, std::string& out, TreeCtx&) {
  out.assign(name);
  return true;
}
inline void write_map_key(Writer& w, const std::string& key) {
  w.key(key);
}

// Keys are restricted to the two types that have read_map_key and write_map_key overloads. Reading
// adds to whatever the map already holds.
template <class K, class T>
  requires(std::is_same_v<K, Uuid> || std::is_same_v<K, std::string>)
struct Codec<std::map<K, T>> {
  static bool from_text(TextReader& r, std::map<K, T>& out) {
    if (r.peek() != '{') return r.fail_invalid_type("a map");
    if (!r.begin_object()) return false;
    bool first = true;
    std::string_view name;
    for (;;) {
      switch (r.next_member(first, name)) {
        case TextReader::Step::Failed:
          return false;
        case TextReader::Step::End:
          return true;
        case TextReader::Step::Item: {
          K key{};
          // The key is built from `name` before the value is read, so nothing depends on that view
          // once the reader moves on.
          if (!read_map_key(r, name, key)) return false;
          // A name given twice keeps its later value, and only that.
          T& slot = out[std::move(key)];
          slot = T{};
          if (!Codec<T>::from_text(r, slot)) return r.place_fault();
        }
      }
    }
  }
  static bool from_tree(const Value& v, std::map<K, T>& out, TreeCtx& ctx) {
    const Object* o = v.as_object();
    if (o == nullptr) return ctx.fail(invalid_type_text(v, "a map"));
    for (const Member& m : *o) {
      K key{};
      if (!read_map_key(m.name, key, ctx)) return false;
      T& slot = out[std::move(key)];
      // Clears the slot for a repeated name. With vector values, {"a":[1],"a":[2]} gives [2];
      // without this line the vector codec would append and give [1,2].
      slot = T{};
      if (!Codec<T>::from_tree(m.value, slot, ctx)) return false;
    }
    return true;
  }
  // Members come out in the map's key order, not in the order in which they were read.
  static void write(Writer& w, const std::map<K, T>& in) {
    w.begin_object();
    for (const auto& [key, value] : in) {
      write_map_key(w, key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

}  // namespace pelnix::json

/*
 * Reads and writes records and enums by walking descriptor tables instead of having code for a
 * particular type. Reading has two paths: one over a TextReader, which takes values straight from
 * JSON text, and one over an in-memory Value, which leaves its faults in a TreeCtx. The text path
 * crosses into the other when it meets members it cannot place yet, those for a flattened record
 * or beside an enum's tag: it sets them aside as Values and reads them in buffered mode. The
 * finish functions complete a descriptor and must run before it is used. A failed read can leave
 * the output partly filled.
 */
#include <stdexcept>

#include "core/json/codec.hpp"
#include "core/json/texts.hpp"

namespace pelnix::json {

namespace {

using Step = TextReader::Step;

// The shift is defined only for i below 64, which finish_record ensures by refusing larger
// records.
constexpr std::uint64_t bit(std::size_t i) {
  return std::uint64_t{1} << i;
}

// A copy of `v` in which the fields of a variant or a flattened record are read; inside it the
// rules of buffered content hold.
struct BufferedScope {
  // Saves the mode in force rather than assuming one, so scopes can nest: a flattened record
  // inside a variant restores Buffered, and only the outermost scope restores Page.
  explicit BufferedScope(TreeCtx& ctx) : ctx(ctx), saved(ctx.mode) {
    ctx.mode = TreeMode::Buffered;
  }
  ~BufferedScope() { ctx.mode = saved; }
  TreeCtx& ctx;
  TreeMode saved;
};

// Declared early because the two functions call each other: read_members ends in close_members,
// which reads a flattened record through read_members again.
bool read_members(const Object& members, const RecordDesc& d, void* rec, TreeCtx& ctx);

// When the members have all been read: the flattened record from the members set aside, and
// the first missing field in declaration order.
bool close_members(const RecordDesc& d, void* rec, std::uint64_t seen, const Object& rest,
                   TreeCtx& ctx) {
  // Order decides which fault is reported. With required a, a flattened record and required b, a
  // missing a is reported before the flattened record is read, but a fault inside that record
  // hides a missing b.
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.flatten) {
      BufferedScope scope(ctx);
      // The flattened record sees only members the outer record did not claim, and its own
      // descriptor decides whether leftovers are refused.
      if (!read_members(rest, *f.inner(), f.member(rec), ctx)) return false;
    } else if ((seen & bit(i)) == 0 && !f.has_default && !f.optional) {
      // A missing field that is optional or has a default passes without anything being written to
      // it here, so the record keeps the value it came in with.
      return ctx.fail(missing_field(f.name));
    }
  }
  return true;
}

bool read_members(const Object& members, const RecordDesc& d, void* rec, TreeCtx& ctx) {
  std::uint64_t seen = 0;
  Object rest;
  for (const Member& m : members) {
    const int i = d.find(m.name);
    if (i < 0) {
      if (d.flatten_index >= 0) {
        // Flattening takes precedence over deny_unknown: the name may belong to the inner record,
        // so it cannot be judged unknown at this level.
        rest.push_back(m.name, m.value);
      } else if (d.deny_unknown) {
        return ctx.fail(unknown_field(m.name, d.keys));
      }
      continue;
    }
    // Only buffered content can repeat a name; a page value has already kept the later one.
    if (seen & bit(static_cast<std::size_t>(i))) return ctx.fail(duplicate_field(m.name));
    seen |= bit(static_cast<std::size_t>(i));
    if (!d.fields[static_cast<std::size_t>(i)].from_tree(m.value, rec, ctx)) return false;
  }
  return close_members(d, rec, seen, rest, ctx);
}

// Fills fields by position in declaration order. Being optional does not excuse a missing element
// here; only has_default does. With three fields and one item, positions 1 and 2 are checked; if
// only field 1 has a default, the fault gives length 2.
bool read_elements(const Array& items, const RecordDesc& d, void* rec, TreeCtx& ctx) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= items.size()) {
      for (std::size_t j = i; j < n; ++j) {
        if (!d.fields[j].has_default) return ctx.fail(invalid_length(j, d.expected_array));
      }
      return true;
    }
    if (!d.fields[i].from_tree(items[i], rec, ctx)) return false;
  }
  // Checked only after the known elements have been read, so a bad value among them is reported
  // before the excess length.
  if (items.size() > n) return fail_extra_elements(items.size(), n, ctx);
  return true;
}

bool read_object_form(TextReader& r, const RecordDesc& d, void* rec) {
  if (!r.begin_object()) return false;
  std::uint64_t seen = 0;
  Object rest;  // members set aside for a flattened record
  bool first = true;
  std::string_view name;
  for (;;) {
    switch (r.next_member(first, name)) {
      case Step::Failed:
        return false;
      case Step::End: {
        // The closing brace is already taken, so a fault in the members set aside or a missing
        // field is placed where the object ends.
        TreeCtx ctx{TreeMode::Buffered, {}};
        if (!close_members(d, rec, seen, rest, ctx)) {
          r.fail_with(std::move(ctx.fault));
          return r.place_fault();
        }
        return true;
      }
      case Step::Item:
        break;
    }
    const int i = d.find(name);
    if (i < 0) {
      if (d.flatten_index >= 0) {
        // The name may be a view into the reader's scratch buffer, which read_value can overwrite,
        // so it is copied before the value is read.
        std::string key(name);
        Value v;
        if (!r.read_value(v, false)) return false;
        rest.push_back(std::move(key), std::move(v));
        continue;
      }
      // Like the duplicate check below, this fails with the name and colon taken but the value
      // untouched, so the fault points at the key and not past its value.
      if (d.deny_unknown) return r.fail(unknown_field(name, d.keys));
      if (!r.skip_value()) return false;
      continue;
    }
    // A repeated key fails before its value is read.
    if (seen & bit(static_cast<std::size_t>(i))) return r.fail(duplicate_field(name));
    seen |= bit(static_cast<std::size_t>(i));
    // A field that holds a tagged or untagged enum can fail with a fault that has no place; this
    // enclosing record supplies one.
    if (!d.fields[static_cast<std::size_t>(i)].from_text(r, rec)) return r.place_fault();
  }
}

bool read_array_form(TextReader& r, const RecordDesc& d, void* rec) {
  if (!r.begin_array()) return false;
  bool first = true;
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (r.next_element(first)) {
      case Step::Failed:
        return false;
      case Step::End:
        // next_element has already taken the closing bracket, so this branch returns without
        // end_array. As in read_elements, only has_default lets a trailing field be absent.
        for (std::size_t j = i; j < n; ++j) {
          if (!d.fields[j].has_default) return r.fail(invalid_length(j, d.expected_array));
        }
        return true;
      case Step::Item:
        if (!d.fields[i].from_text(r, rec)) return r.place_fault();
    }
  }
  // Reached once each field has had its element, with the closing bracket still to take. A record
  // without fields comes straight here and accepts only an empty array.
  return r.end_array();
}

// A flattened record's fields are written between its neighbours in the same object, with no key
// or braces of their own, which is why this function leaves the braces to its callers.
void write_fields(Writer& w, const RecordDesc& d, const void* rec) {
  for (const FieldDesc& f : d.fields) {
    if (f.flatten) {
      write_fields(w, *f.inner(), f.member_const(rec));
      continue;
    }
    if (f.omit_if_absent && f.absent(rec)) continue;
    w.raw_key(f.quoted);
    f.write(w, rec);
  }
}

// The comparison is exact and the first match wins. Callers use the position as the variant's
// number, so the list must keep the order of the variants.
int find_name(const std::vector<std::string_view>& names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

namespace detail {

// The colon is part of the result, so a key written from it needs no separator added: id gives
// "id":.
std::string quoted_key(std::string_view name) {
  std::string out;
  append_quoted(out, name);
  out += ':';
  return out;
}

// Call it once the fields are all in place, since the texts, the key list and the flatten index
// are derived from them. The limit of 64 comes from the readers, which track the fields they have
// seen in one 64-bit mask.
void finish_record(RecordDesc& d, std::string_view name, std::string_view expected_prefix) {
  if (d.fields.size() > 64) throw std::logic_error("a record of more than 64 fields");
  d.name = name;
  d.expected = std::string(expected_prefix) + d.name;
  d.expected_array = with_elements(d.expected, d.fields.size());
  d.keys.clear();
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (d.fields[i].flatten) {
      if (d.flatten_index >= 0) throw std::logic_error("a record with two flattened fields");
      d.flatten_index = static_cast<int>(i);
      // A flattened record's members are recognised by name and have no single position, so such a
      // record is read from objects only.
      d.array_form = false;
    } else {
      // The flattened field's own name is left out: it never appears as a key, and this list is
      // what an unknown field fault offers.
      d.keys.push_back(d.fields[i].name);
    }
  }
}

void finish_tagged(TaggedEnumDesc& d, std::string_view name, std::string_view tag_key) {
  d.name = name;
  d.tag_key = tag_key;
  d.expected = "internally tagged enum " + d.name;
  // Tags are collected in variant order, so an index found in tags also selects the entry in
  // variants. The variants must therefore be complete before this call.
  for (const auto& v : d.variants) d.tags.push_back(v.tag);
}

}  // namespace detail

std::string invalid_type_text(const Value& v, std::string_view expected) {
  return invalid_type(found_text(v), expected);
}

// The length reported is the whole array's, not the excess: five items for three fields give
// length 5. The mode changes only the wording of what was expected.
bool fail_extra_elements(std::size_t len, std::size_t n, TreeCtx& ctx) {
  if (ctx.mode == TreeMode::Page) return ctx.fail(invalid_length(len, "fewer elements in array"));
  return ctx.fail(invalid_length(len, elements_in_sequence(n)));
}

// ---- Records ---------------------------------------------------------------------------------

bool read_record(TextReader& r, const RecordDesc& d, void* out) {
  const int c = r.peek();
  if (c == '{') return read_object_form(r, d, out);
  if (c == '[' && d.array_form) return read_array_form(r, d, out);
  return r.fail_invalid_type(d.expected);
}

bool read_record(const Value& v, const RecordDesc& d, void* out, TreeCtx& ctx) {
  if (const Object* o = v.as_object()) return read_members(*o, d, out, ctx);
  if (const Array* a = v.as_array(); a != nullptr && d.array_form)
    return read_elements(*a, d, out, ctx);
  return ctx.fail(invalid_type_text(v, d.expected));
}

// Records are written as objects even when their descriptor also allows the array form for
// reading.
void write_record(Writer& w, const RecordDesc& d, const void* in) {
  w.begin_object();
  write_fields(w, d, in);
  w.end_object();
}

// ---- Unit enums ------------------------------------------------------------------------------

bool read_unit_enum(TextReader& r, const UnitEnumDesc& d, std::size_t& out) {
  const int c = r.peek();
  std::string_view s;
  if (c == '"') {
    if (!r.read_string(s)) return false;
  } else if (c == '{') {
    // The one-key object form: {"variant": null}.
    if (!r.begin_object()) return false;
    bool first = true;
    switch (r.next_member(first, s)) {
      case Step::Failed:
        return false;
      case Step::End:
        return r.fail("expected value");
      case Step::Item:
        break;
    }
    // The name is resolved now because the next_member call below reuses s; after that only the
    // index is still needed.
    const int i = find_name(d.variants, s);
    if (i < 0) return r.fail(unknown_variant(s, d.variants));
    if (r.peek() != 'n') return r.fail_invalid_type("unit");
    if (!r.read_null()) return false;
    // This call has to find the closing brace: a second member is refused, even one that repeats
    // the first name.
    switch (r.next_member(first, s)) {
      case Step::Failed:
        return false;
      case Step::Item:
        return r.fail("expected value");
      case Step::End:
        break;
    }
    out = static_cast<std::size_t>(i);
    return true;
  } else {
    return r.fail_no_value();
  }
  const int i = find_name(d.variants, s);
  if (i < 0) return r.fail(unknown_variant(s, d.variants));
  out = static_cast<std::size_t>(i);
  return true;
}

bool read_unit_enum(const Value& v, const UnitEnumDesc& d, std::size_t& out, TreeCtx& ctx) {
  std::string_view s;
  if (const std::string* str = v.as_string()) {
    s = *str;
  } else if (const Object* o = v.as_object()) {
    // Buffered content keeps repeated names, so an object that holds the same variant twice has
    // size 2 and is refused here.
    if (o->size() != 1) return ctx.fail(invalid_value("map", "map with a single key"));
    const Member& m = (*o)[0];
    s = m.name;
    const int i = find_name(d.variants, s);
    if (i < 0) return ctx.fail(unknown_variant(s, d.variants));
    const Object* inner = m.value.as_object();
    // Buffered content also accepts an empty object as a unit, so {"a": {}} passes there, while a
    // page value and the direct text path accept only null.
    const bool unit =
        m.value.is_null() || (ctx.mode == TreeMode::Buffered && inner != nullptr && inner->empty());
    if (!unit) return ctx.fail(invalid_type_text(m.value, "unit"));
    out = static_cast<std::size_t>(i);
    return true;
  } else {
    return ctx.fail(invalid_type_text(v, "string or map"));
  }
  const int i = find_name(d.variants, s);
  if (i < 0) return ctx.fail(unknown_variant(s, d.variants));
  out = static_cast<std::size_t>(i);
  return true;
}

// ---- Internally tagged enums -----------------------------------------------------------------

namespace {

// The tag's value names the variant.
bool read_tag(TextReader& r, const TaggedEnumDesc& d, int& out) {
  // The type is checked by peeking, so the fault can still describe the value that starts here.
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  std::string_view s;
  if (!r.read_string(s)) return false;
  out = find_name(d.tags, s);
  if (out < 0) return r.fail(unknown_variant(s, d.tags));
  return true;
}

bool read_tag(const Value& v, const TaggedEnumDesc& d, int& out, TreeCtx& ctx) {
  const std::string* s = v.as_string();
  if (s == nullptr) return ctx.fail(invalid_type_text(v, "variant identifier"));
  out = find_name(d.tags, *s);
  if (out < 0) return ctx.fail(unknown_variant(*s, d.tags));
  return true;
}

// The variant's fields, from what was set aside beside the tag.
bool read_variant(const Value& rest, const TaggedEnumDesc& d, int index, void* out, TreeCtx& ctx) {
  const auto& variant = d.variants[static_cast<std::size_t>(index)];
  // The variant is set up in the output before its fields are read, so after a failure the output
  // no longer holds what it held before.
  void* alternative = variant.emplace(out);
  BufferedScope scope(ctx);
  if (const Object* o = rest.as_object()) return read_members(*o, variant.record, alternative, ctx);
  // Relies on both callers passing an object or an array; the pointer is not checked for null.
  return read_elements(*rest.as_array(), variant.record, alternative, ctx);
}

}  // namespace

bool read_tagged_enum(TextReader& r, const TaggedEnumDesc& d, void* out) {
  // The tag and the syntax are checked in the text, with positions; the variant's fields are
  // then read from the copy of the other members, whose faults have no place of their own.
  const int c = r.peek();
  // Stays -1 until the tag is read, and so serves both to detect a repeated tag and to report a
  // missing one.
  int index = -1;
  Value rest;
  if (c == '{') {
    if (!r.begin_object()) return false;
    Object members;
    bool first = true;
    std::string_view name;
    for (bool open = true; open;) {
      switch (r.next_member(first, name)) {
        case Step::Failed:
          return false;
        case Step::End:
          open = false;
          break;
        case Step::Item:
          // The tag may stand anywhere among the members. Those before it cannot be interpreted
          // yet, so they are buffered, and those after it are treated alike.
          if (name == d.tag_key) {
            if (index >= 0) return r.fail(duplicate_field(d.tag_key));
            if (!read_tag(r, d, index)) return false;
          } else {
            std::string key(name);
            Value v;
            if (!r.read_value(v, false)) return false;
            members.push_back(std::move(key), std::move(v));
          }
      }
    }
    if (index < 0) return r.fail(missing_field(d.tag_key));
    rest = std::move(members);
  } else if (c == '[') {
    if (!r.begin_array()) return false;
    Array items;
    bool first = true;
    for (bool open = true; open;) {
      switch (r.next_element(first)) {
        case Step::Failed:
          return false;
        case Step::End:
          open = false;
          break;
        case Step::Item:
          // In the array form the first element is the tag: ["a", 1, 2] selects variant a and
          // leaves 1 and 2 for its first two fields. A bad tag returns at once, so later elements
          // find the index set.
          if (index < 0) {
            if (!read_tag(r, d, index)) return false;
          } else if (!r.read_value(items.emplace_back(), false)) {
            return false;
          }
      }
    }
    if (index < 0) return r.fail(missing_field(d.tag_key));
    rest = std::move(items);
  } else {
    return r.fail_invalid_type(d.expected);
  }
  TreeCtx ctx{TreeMode::Buffered, {}};
  // The fault is handed over without a place; if this enum is a field of a record, that record's
  // reader adds one.
  if (!read_variant(rest, d, index, out, ctx)) return r.fail_with(std::move(ctx.fault));
  return true;
}

bool read_tagged_enum(const Value& v, const TaggedEnumDesc& d, void* out, TreeCtx& ctx) {
  int index = -1;
  Value rest;
  if (const Object* o = v.as_object()) {
    Object members;
    for (const Member& m : *o) {
      if (m.name == d.tag_key) {
        if (index >= 0) return ctx.fail(duplicate_field(d.tag_key));
        if (!read_tag(m.value, d, index, ctx)) return false;
      } else {
        members.push_back(m.name, m.value);
      }
    }
    if (index < 0) return ctx.fail(missing_field(d.tag_key));
    rest = std::move(members);
  } else if (const Array* a = v.as_array()) {
    if (a->empty()) return ctx.fail(missing_field(d.tag_key));
    if (!read_tag((*a)[0], d, index, ctx)) return false;
    // Dropping the tag shifts the rest down by one, so item 1 of the source lines up with field 0
    // of the variant.
    rest = Array(a->begin() + 1, a->end());
  } else {
    return ctx.fail(invalid_type_text(v, d.expected));
  }
  return read_variant(rest, d, index, out, ctx);
}

// The tag is written first and the variant's fields follow in the same object, although reading
// does not depend on that order.
void write_tagged_enum(Writer& w, const TaggedEnumDesc& d, const void* in) {
  const auto& variant = d.variants[d.index(in)];
  w.begin_object();
  w.key(d.tag_key);
  w.string(variant.tag);
  write_fields(w, variant.record, variant.get(in));
  w.end_object();
}

// ---- Untagged enums --------------------------------------------------------------------------

bool read_untagged_enum(const Value& v, const UntaggedEnumDesc& d, void* out, TreeCtx& ctx) {
  // Attempts follow the buffered rules even when the value came from a page, and the caller's mode
  // returns on exit.
  BufferedScope scope(ctx);
  // The first variant that accepts the value wins, so declaration order matters: a permissive
  // variant placed early hides the later ones. Every attempt receives the same output, including
  // after an earlier one failed.
  for (const auto& variant : d.variants) {
    if (variant.from_tree(v, out, ctx)) return true;
  }
  // What the attempts said is not reported.
  return ctx.fail(d.no_match);
}

bool read_untagged_enum(TextReader& r, const UntaggedEnumDesc& d, void* out) {
  Value content;
  // The reader makes one pass and cannot go back for another attempt, so the value is buffered
  // whole first. Syntax faults therefore surface here with a place, before any variant is tried.
  if (!r.read_value(content, false)) return false;
  TreeCtx ctx{TreeMode::Buffered, {}};
  if (!read_untagged_enum(content, d, out, ctx)) return r.fail_with(std::move(ctx.fault));
  return true;
}

}  // namespace pelnix::json

/*
 * Tells the JSON codec how each sample type maps to JSON: which member goes under which key, and
 * which flags the key carries. The overloads of json_descriptor are told apart by their Tag
 * parameter, so the type alone picks the description. Each one builds its description on the first
 * call and hands out that same object by reference from then on. Keys are strings of their own, so
 * renaming a C++ member leaves the JSON as it was.
 */
#include "tests/unit/json/sample_records.hpp"

#include "core/json/codec.hpp"

namespace pelnix::sample {

using json::defaulted;
using json::field;
using json::omit_if_absent;

const json::RecordDesc& json_descriptor(json::Tag<User>) {
  // Static because a reference is returned: a plain local would be gone before the caller reads
  // it. The language runs the first initialisation once, even when threads race for it.
  static const json::RecordDesc desc =
      json::record<User>("User", field<&User::id>("id"), field<&User::handle>("handle"));
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<Kind>) {
  // The names follow the order of the enumerators, as nothing else here ties the two together:
  // "file" is first like File, "folder" second like Folder.
  static const json::UnitEnumDesc desc{"Kind", {"file", "folder"}};
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<Provider>) {
  static const json::UnitEnumDesc desc{"Provider", {"open_ai", "deep_seek", "grok"}};
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Attachment>) {
  static const json::RecordDesc desc = json::record<Attachment>(
      "Attachment", field<&Attachment::id>("id"), field<&Attachment::name>("name"),
      field<&Attachment::kind>("kind"), field<&Attachment::size>("size"),
      field<&Attachment::sha256>("sha256"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Message>) {
  // The flags are chosen field by field and do not follow from the C++ type: text is an optional
  // without flags, while reply_to is an optional with both, and recalled is a plain bool with one.
  static const json::RecordDesc desc =
      json::record<Message>("Message", field<&Message::seq>("seq"),
                            field<&Message::sender>("sender"), field<&Message::text>("text"),
                            field<&Message::ai_provider>("ai_provider", defaulted | omit_if_absent),
                            field<&Message::recalled>("recalled", defaulted),
                            field<&Message::reply_to>("reply_to", defaulted | omit_if_absent));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Conversation>) {
  static const json::RecordDesc desc = json::record<Conversation>(
      "Conversation", field<&Conversation::id>("id"), field<&Conversation::title>("title"),
      field<&Conversation::members>("members"),
      field<&Conversation::preview_seq>("preview_seq", defaulted),
      field<&Conversation::unread>("unread", defaulted),
      field<&Conversation::remarks>("remarks", defaulted));
  return desc;
}

const json::TaggedEnumDesc& json_descriptor(json::Tag<Request>) {
  // "kind" is the key that names the alternative, so a Direct reads as
  // {"kind":"direct","contact_id":...}. In each variant the first string is the value of that key
  // and the second the type's name.
  static const json::TaggedEnumDesc desc = json::tagged_enum<Request>(
      "Request", "kind",
      json::variant<Direct>("direct", "Direct", field<&Direct::contact_id>("contact_id")),
      json::variant<Group>("group", "Group", field<&Group::title>("title"),
                           field<&Group::contact_ids>("contact_ids")));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Transfer>) {
  static const json::RecordDesc desc = json::record<Transfer>(
      "Transfer", field<&Transfer::attachment>("attachment"),
      field<&Transfer::direction>("direction"), field<&Transfer::received>("received"),
      field<&Transfer::error>("error"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Job>) {
  // flatten takes no key: the keys of Transfer stand beside "destination" in one object. A key
  // added to Transfer must therefore not clash with one of Job.
  static const json::RecordDesc desc = json::record<Job>("Job", json::flatten<&Job::transfer>(),
                                                         field<&Job::destination>("destination"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Receipt>) {
  static const json::RecordDesc desc = json::record<Receipt>("Receipt", field<&Receipt::seq>("seq"),
                                                             field<&Receipt::status>("status"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Latest>) {
  static const json::RecordDesc desc =
      json::record<Latest>("Latest", field<&Latest::receipt>("receipt")).object_only();
  return desc;
}

const json::UntaggedEnumDesc& json_descriptor(json::Tag<ReadResult>) {
  // No tag and no field list: the alternatives come from the std::variant itself.
  static const json::UntaggedEnumDesc desc = json::untagged_enum<ReadResult>("ReadResult");
  return desc;
}

const json::TaggedEnumDesc& json_descriptor(json::Tag<Scope>) {
  // deny_unknown_fields is chained to the "recent" variant, inside the argument list, and not to
  // the enum as a whole.
  static const json::TaggedEnumDesc desc = json::tagged_enum<Scope>(
      "Scope", "kind", json::variant<Prompt>("prompt", "Prompt"),
      json::variant<Recent>("recent", "Recent", field<&Recent::limit>("limit"))
          .deny_unknown_fields());
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Selection>) {
  // Here the refusal is set on the record itself; the object under "scope" has its own setting in
  // the description of Scope.
  static const json::RecordDesc desc =
      json::record<Selection>(
          "Selection", field<&Selection::provider>("provider"), field<&Selection::scope>("scope"),
          field<&Selection::device>("device"), field<&Selection::certificate>("certificate"))
          .deny_unknown_fields();
  return desc;
}

}  // namespace pelnix::sample

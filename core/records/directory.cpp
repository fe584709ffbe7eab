/*
 * Maps the address book and conversation list to and from JSON. Each record has a descriptor that
 * pairs its members with key names, and the json layer reads and writes from that one table, so
 * both directions stay in step. The lists inside a Directory rely on the descriptors of
 * Conversation and PendingContact. The functions at the end pass a whole document to the json
 * layer and add no checks of their own.
 */
#include "core/records/directory.hpp"

#include "core/json/command.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

using json::defaulted;
using json::field;

const json::RecordDesc& json_descriptor(json::Tag<Conversation>) {
  // A function-local static is built once, on the first call, even when threads race for it, so
  // the returned reference stays valid for later callers.
  static const json::RecordDesc desc = json::record<Conversation>(
      "Conversation", field<&Conversation::id>("id"), field<&Conversation::title>("title"),
      field<&Conversation::members>("members"), field<&Conversation::activity_at>("activity_at"),
      field<&Conversation::preview>("preview"),
      field<&Conversation::preview_seq>("preview_seq", defaulted),
      field<&Conversation::latest_seq>("latest_seq", defaulted),
      field<&Conversation::unread>("unread", defaulted),
      field<&Conversation::read_through>("read_through", defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<PendingContact>) {
  static const json::RecordDesc desc =
      json::record<PendingContact>("PendingContact", field<&PendingContact::user>("user"),
                                   field<&PendingContact::incoming>("incoming"),
                                   field<&PendingContact::request_id>("request_id", defaulted),
                                   field<&PendingContact::greeting>("greeting", defaulted));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Directory>) {
  // Contacts and conversations are the two keys not marked defaulted; the marked ones may be
  // missing from a text.
  static const json::RecordDesc desc =
      json::record<Directory>("Directory", field<&Directory::contacts>("contacts"),
                              field<&Directory::conversations>("conversations"),
                              field<&Directory::pending_contacts>("pending_contacts", defaulted),
                              field<&Directory::remarks>("remarks", defaulted),
                              field<&Directory::avatars>("avatars", defaulted),
                              field<&Directory::read_receipts>("read_receipts", defaulted));
  return desc;
}

Result<Directory> directory_from_json(std::string_view text) {
  return json::parse<Directory>(text);
}

std::string directory_to_json(const Directory& directory) {
  return json::to_json(directory);
}

std::string encode_directory_reply(const Directory& directory) {
  return json::encode_reply(directory);
}

}  // namespace pelnix::records

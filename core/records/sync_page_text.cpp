#include "core/records/sync_page_text.hpp"

#include "core/json/record.hpp"

namespace pelnix::json {

template <>
struct Codec<records::TextSpan> {
  static bool from_text(TextReader& r, records::TextSpan& out) {
    r.peek();
    out.begin = r.offset();
    out.as_expected = r.skip_known(out.expected, r.offset() == out.known_at);
    if (!out.as_expected && !r.skip_value()) return false;
    out.end = r.offset();
    return true;
  }
  // A page is read from its text only; there is no in-memory form to locate a value in.
  static bool from_tree(const Value& v, records::TextSpan&, TreeCtx& ctx) {
    return ctx.fail(invalid_type_text(v, "the text of a value"));
  }
  // Never written: the page is only read.
  static void write(Writer& w, const records::TextSpan&) { w.null(); }
};

}  // namespace pelnix::json

namespace pelnix::records {

using json::defaulted;
using json::field;

const json::RecordDesc& json_descriptor(json::Tag<SyncPageText>) {
  // Named as SyncPage, so that every fault reads as that record's.
  static const json::RecordDesc desc =
      json::record<SyncPageText>("SyncPage", field<&SyncPageText::directory>("directory"),
                                 field<&SyncPageText::messages>("messages"),
                                 field<&SyncPageText::recalls>("recalls", defaulted),
                                 field<&SyncPageText::server_time>("server_time", defaulted),
                                 field<&SyncPageText::delivery_batch>("delivery_batch", defaulted));
  return desc;
}

Result<SyncPageText> sync_page_text_from_json(std::span<const std::uint8_t> body,
                                              std::string_view last_directory,
                                              std::size_t known_at) {
  SyncPageText out;
  out.directory.expected = last_directory;
  out.directory.known_at = known_at;
  json::TextReader r(body);
  if (!json::Codec<SyncPageText>::from_text(r, out) || !r.finish()) return fail(r.fault().text);
  return out;
}

}  // namespace pelnix::records

/*
 * Carries a read receipt exchange in both directions: the page's update is read and written out
 * again as the request body, then the answer is parsed and its receipt, if any, encoded for the
 * page. The caller takes the receipt out of the ReadResult between those last two steps.
 */
#include "core/records/receipts.hpp"

#include "core/json/command.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

using json::defaulted;
using json::field;
using json::omit_if_absent;

// The flags let "viewed" be missing on input and leave it out on output. With no through, sent
// holding 12 and no viewed, the body is {"through":null,"sent":[12]}; a viewed of 9 adds
// "viewed":9.
const json::RecordDesc& json_descriptor(json::Tag<ReadUpdate>) {
  static const json::RecordDesc desc = json::record<ReadUpdate>(
      "ReadUpdate", field<&ReadUpdate::through>("through"), field<&ReadUpdate::sent>("sent"),
      field<&ReadUpdate::viewed>("viewed", defaulted | omit_if_absent));
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<ReceiptStatus>) {
  static const json::UnitEnumDesc desc{"ReceiptStatus", {"delivered", "read"}};
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<MessageReceipt>) {
  static const json::RecordDesc desc =
      json::record<MessageReceipt>("MessageReceipt", field<&MessageReceipt::seq>("seq"),
                                   field<&MessageReceipt::status>("status"));
  return desc;
}

namespace read_result {

const json::RecordDesc& json_descriptor(json::Tag<Latest>) {
  // An array is the other form of the answer, never this one.
  static const json::RecordDesc desc =
      json::record<Latest>("Latest", field<&Latest::receipt>("receipt", defaulted)).object_only();
  return desc;
}

// No tag names the alternative, so the shape decides: {} gives a Latest without a receipt, because
// that field is defaulted, and [4,5] gives the list of numbers.
const json::UntaggedEnumDesc& json_descriptor(json::Tag<ReadResult>) {
  static const json::UntaggedEnumDesc desc = json::untagged_enum<ReadResult>("ReadResult");
  return desc;
}

}  // namespace read_result

Result<ReadUpdate> read_update_from_json(const json::Value& page_value) {
  return json::from_page_value<ReadUpdate>(page_value);
}

std::string read_update_to_json(const ReadUpdate& update) {
  return json::to_json(update);
}

Result<ReadResult> parse_read_result(std::span<const std::uint8_t> body) {
  return json::parse<ReadResult>(body);
}

std::string message_receipt_to_json(const MessageReceipt& receipt) {
  return json::to_json(receipt);
}

std::string encode_read_update_reply(const std::optional<MessageReceipt>& receipt) {
  return json::encode_reply(receipt);
}

}  // namespace pelnix::records

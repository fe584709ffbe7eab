#pragma once

// One read-receipt exchange: the page's ReadUpdate goes to the service as it is, and the
// service's ReadResult comes back to the page as an optional MessageReceipt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/util/error.hpp"

namespace pelnix::records {

struct ReadUpdate {
  std::optional<std::int64_t> through;  // everything up to this seq has been read
  std::vector<std::int64_t> sent;       // the own message whose receipt the page shows
  std::optional<std::int64_t> viewed;   // the other side's message on screen

  friend bool operator==(const ReadUpdate&, const ReadUpdate&) = default;
};

enum class ReceiptStatus : std::uint8_t { Delivered, Read };

struct MessageReceipt {
  std::int64_t seq = 0;
  ReceiptStatus status = ReceiptStatus::Delivered;

  friend bool operator==(const MessageReceipt&, const MessageReceipt&) = default;
};

namespace read_result {

// The object form of the answer: the receipt the service reports, if any.
struct Latest {
  std::optional<MessageReceipt> receipt;
  friend bool operator==(const Latest&, const Latest&) = default;
};

}  // namespace read_result

// The service's answer: the latest receipt, or a list of sequence numbers that nothing uses.
using ReadResult = std::variant<read_result::Latest, std::vector<std::int64_t>>;

const json::RecordDesc& json_descriptor(json::Tag<ReadUpdate>);
const json::UnitEnumDesc& json_descriptor(json::Tag<ReceiptStatus>);
const json::RecordDesc& json_descriptor(json::Tag<MessageReceipt>);
namespace read_result {
const json::RecordDesc& json_descriptor(json::Tag<Latest>);
// Here, where argument-dependent lookup finds it for the variant.
const json::UntaggedEnumDesc& json_descriptor(json::Tag<ReadResult>);
}  // namespace read_result

// The `update` argument of read_update, in array or object form.
Result<ReadUpdate> read_update_from_json(const json::Value& page_value);
// The request body: `through` always (null when none), `viewed` only when there is one.
std::string read_update_to_json(const ReadUpdate& update);

// The answer body of the read request.
Result<ReadResult> parse_read_result(std::span<const std::uint8_t> body);

std::string message_receipt_to_json(const MessageReceipt& receipt);
// The reply of read_update: "null" when there is no receipt.
std::string encode_read_update_reply(const std::optional<MessageReceipt>& receipt);

}  // namespace pelnix::records

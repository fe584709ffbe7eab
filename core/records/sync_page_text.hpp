#pragma once

// A sync page read with its directory left as text. Every page carries the account's whole
// directory, the same from page to page and from poll to poll until something in it changes;
// the sync pass reads the rest of each page and decodes the directory only when its text
// differs from the last one it decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/describe.hpp"
#include "core/records/messages.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::records {

// Where a value lies in the text it was read from, checked as JSON but not decoded. `expected`,
// set before reading, is a text the value was read as before (an object, array or string): a
// value spelt exactly so is taken with one comparison instead of a scan, and `as_expected` says
// so. `known_at`, also set before: where the text is known to hold `expected` already (its bytes
// up to the end of it there are those of a text that held it there), so that a value found there
// is taken without even the comparison.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view expected;
  std::size_t known_at = std::string_view::npos;
  bool as_expected = false;
};

// The SyncPage with `directory` as the place of its text in the body.
struct SyncPageText {
  TextSpan directory;
  std::vector<Message> messages;
  std::vector<MessageRecall> recalls;
  std::optional<std::int64_t> server_time;
  std::optional<Uuid> delivery_batch;
};

const json::RecordDesc& json_descriptor(json::Tag<SyncPageText>);

// Reads the body by the rules of sync_page_from_json (the same keys, forms and faults) but for
// the directory's content, which the caller decodes from its text with directory_from_json.
// `last_directory` is the directory's text in the last page read, if any: a page that carries it
// unchanged is not scanned through it again. `known_at`: where the body holds that text already,
// known by its bytes being those of a page that held it there (see TextSpan), or npos.
Result<SyncPageText> sync_page_text_from_json(std::span<const std::uint8_t> body,
                                              std::string_view last_directory = {},
                                              std::size_t known_at = std::string_view::npos);

}  // namespace pelnix::records

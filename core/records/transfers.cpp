/*
 * Describes file transfers and the sources of a share, and converts them to and from JSON for the
 * page, the service and stored jobs. Stored jobs are written and read back through the same Job
 * descriptor, so a changed key also affects text written earlier. The last two functions build the
 * notice for a dropped path, turning its final component into valid UTF-8 so that the name can be
 * put into JSON.
 */
#include "core/records/transfers.hpp"

#include "core/json/command.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"

namespace pelnix::records {

const json::UnitEnumDesc& json_descriptor(json::Tag<Direction>) {
  static const json::UnitEnumDesc desc{"Direction", {"upload", "download"}};
  return desc;
}

const json::UnitEnumDesc& json_descriptor(json::Tag<TransferStatus>) {
  static const json::UnitEnumDesc desc{"TransferStatus",
                                       {"running", "paused", "failed", "complete"}};
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Transfer>) {
  static const json::RecordDesc desc = json::record<Transfer>(
      "Transfer", json::field<&Transfer::attachment>("attachment"),
      json::field<&Transfer::conversation_id>("conversation_id"),
      json::field<&Transfer::direction>("direction"), json::field<&Transfer::status>("status"),
      json::field<&Transfer::received>("received"), json::field<&Transfer::error>("error"),
      json::field<&Transfer::sharer>("sharer"));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<Job>) {
  // The transfer's seven keys lie at the top level next to "destination", eight in all, so no key
  // of Transfer may take that name.
  static const json::RecordDesc desc =
      json::record<Job>("Job", json::flatten<&Job::transfer>(),
                        json::field<&Job::destination>("destination"))
          .object_only();
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<UploadProgress>) {
  static const json::RecordDesc desc = json::record<UploadProgress>(
      "UploadProgress", json::field<&UploadProgress::received>("received"),
      json::field<&UploadProgress::complete>("complete"));
  return desc;
}

const json::TaggedEnumDesc& json_descriptor(json::Tag<ShareSource>) {
  // The value of "kind" picks the alternative. Only "dropped" carries a further key, the ticket;
  // "file" and "folder" consist of the kind alone.
  static const json::TaggedEnumDesc desc = json::tagged_enum<ShareSource>(
      "ShareSource", "kind", json::variant<ShareFile>("file", "File"),
      json::variant<ShareFolder>("folder", "Folder"),
      json::variant<ShareDropped>("dropped", "Dropped",
                                  json::field<&ShareDropped::ticket>("ticket")));
  return desc;
}

const json::RecordDesc& json_descriptor(json::Tag<DropNotice>) {
  static const json::RecordDesc desc =
      json::record<DropNotice>("DropNotice", json::field<&DropNotice::ticket>("ticket"),
                               json::field<&DropNotice::name>("name"));
  return desc;
}

// These words repeat the names in the Direction descriptor and have to change together with them.
std::string_view direction_word(Direction direction) {
  return direction == Direction::Upload ? "upload" : "download";
}

std::string transfer_to_json(const Transfer& transfer) {
  return json::to_json(transfer);
}

// Uses try_to_json, so a failed write reaches the caller as an error in the Result; check it
// before storing the text.
Result<std::string> stored_transfer_to_json(const Job& job) {
  return json::try_to_json(job);
}

std::string drop_notice_to_json(const DropNotice& notice) {
  return json::to_json(notice);
}

std::string encode_share_reply(const std::optional<Transfer>& transfer) {
  return transfer ? transfer_to_json(*transfer) : std::string("null");
}

std::string encode_transfer_reply(const Transfer& transfer) {
  return transfer_to_json(transfer);
}

Result<Job> stored_transfer_from_json(std::string_view text) {
  return json::parse<Job>(text);
}

Result<UploadProgress> upload_progress_from_json(std::span<const std::uint8_t> body) {
  return json::parse<UploadProgress>(body);
}

Result<UploadProgress> upload_progress_from_json(std::string_view body) {
  return json::parse<UploadProgress>(body);
}

Result<Direction> direction_from_json(const json::Value& value) {
  return json::from_page_value<Direction>(value);
}

Result<ShareSource> share_source_from_json(const json::Invocation& inv) {
  return json::take_arg<ShareSource>(inv, "source");
}

// Appends the bytes to out, keeping well-formed UTF-8 as it is and putting one U+FFFD in place of
// each broken sequence. The result cannot be turned back into the original bytes, so it is for
// display and not for opening a file.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    unsigned char lo = 0, hi = 0;
    const int extra = json::utf8_continuation(lead, lo, hi);
    std::size_t len = 1;
    // lo and hi bound only the first continuation byte, whose range depends on the lead; the loop
    // step widens them to 0x80..0xBF for the rest. len counts the lead and the continuation bytes
    // accepted so far, and the size check stops a sequence cut off by the end of the input.
    for (int k = 0; k < extra && i + len < bytes.size(); ++k, lo = 0x80, hi = 0xBF) {
      const auto c = static_cast<unsigned char>(bytes[i + len]);
      if (c < lo || c > hi) break;
      ++len;
    }
    // A negative extra marks a byte that cannot lead a sequence. For E2 82 41, extra is 2 but 41
    // is out of range, so len stays 2: one replacement is written, i moves past E2 82, and 41 is
    // then read afresh as "A".
    if (extra >= 0 && len == static_cast<std::size_t>(extra) + 1) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += len;
  }
}

DropNotice drop_notice_for(const Uuid& ticket, const std::filesystem::path& path) {
  // The last named component: trailing separators and "." do not count, and a path that ends
  // in its root or in ".." has no name.
  std::filesystem::path last;
  // A trailing separator makes the iteration end with an empty part, so path.filename() would be
  // empty there; for "/srv/notes/" this loop still ends with "notes".
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  DropNotice notice{ticket, {}};
  // For "/", last is the root directory itself, and the notice keeps its ticket with an empty
  // name. An empty path and one ending in ".." give the same.
  if (!last.empty() && last != ".." && last != path.root_directory() && last != path.root_name()) {
    append_utf8_lossy(notice.name, last.native());
  }
  return notice;
}

}  // namespace pelnix::records

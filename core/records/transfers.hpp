#pragma once

// The records of file transfers and dropped items: a transfer as the page sees it, the same
// transfer as the history's table `transfers` stores it, the service's answer to each upload
// step, the page's choice of what to share and the payload of the event "attachment-drop".
//
// The history's own SQL reads and rewrites the stored form by key: it counts and lists rows by
// "$.status" and, when a profile opens, sets "$.status" from "running" to "paused". So `status`
// stays a top-level key of the stored payload holding one of the strings of TransferStatus.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/describe.hpp"
#include "core/json/value.hpp"
#include "core/records/users.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::json {
struct Invocation;
}  // namespace pelnix::json

namespace pelnix::records {

enum class Direction : std::uint8_t { Upload, Download };
enum class TransferStatus : std::uint8_t { Running, Paused, Failed, Complete };

// One upload or download, identified by its attachment's id together with its direction.
struct Transfer {
  Attachment attachment;
  Uuid conversation_id;
  Direction direction = Direction::Upload;
  TransferStatus status = TransferStatus::Running;
  std::uint64_t received = 0;        // bytes moved so far
  std::optional<std::string> error;  // why it stopped, with the status "failed"
  std::optional<User> sharer;        // who shared the attachment, when known

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The payload of one row of `transfers`: the seven keys of the transfer at the top level, then
// `destination`.
struct Job {
  Transfer transfer;
  std::optional<std::filesystem::path> destination;  // a download's chosen file; none for uploads

  friend bool operator==(const Job&, const Job&) = default;
};
using StoredTransfer = Job;

// The service's answer to the start of an upload and to each chunk.
struct UploadProgress {
  std::uint64_t received = 0;  // bytes of the file that the service holds
  bool complete = false;

  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// What the page asks `share` to share.
struct ShareFile {
  friend bool operator==(const ShareFile&, const ShareFile&) = default;
};
struct ShareFolder {
  friend bool operator==(const ShareFolder&, const ShareFolder&) = default;
};
struct ShareDropped {
  Uuid ticket;  // the ticket that the event "attachment-drop" carried for the dropped item
  friend bool operator==(const ShareDropped&, const ShareDropped&) = default;
};
using ShareSource = std::variant<ShareFile, ShareFolder, ShareDropped>;

// The payload of the event "attachment-drop".
struct DropNotice {
  Uuid ticket;       // names this drop; the page hands it back in a ShareDropped
  std::string name;  // the dropped item's own name, without its folders

  friend bool operator==(const DropNotice&, const DropNotice&) = default;
};

const json::UnitEnumDesc& json_descriptor(json::Tag<Direction>);
const json::UnitEnumDesc& json_descriptor(json::Tag<TransferStatus>);
const json::RecordDesc& json_descriptor(json::Tag<Transfer>);
const json::RecordDesc& json_descriptor(json::Tag<Job>);
const json::RecordDesc& json_descriptor(json::Tag<UploadProgress>);
const json::TaggedEnumDesc& json_descriptor(json::Tag<ShareSource>);
const json::RecordDesc& json_descriptor(json::Tag<DropNotice>);

// "upload" or "download": the word of the table's key and of the partial file's name.
std::string_view direction_word(Direction direction);

// The page's view of a transfer; also each element of the reply of `transfers`.
std::string transfer_to_json(const Transfer& transfer);
// The stored payload. Fails with "path contains invalid UTF-8 characters" when the destination
// cannot be written as text; nothing is then to be stored.
Result<std::string> stored_transfer_to_json(const Job& job);
std::string drop_notice_to_json(const DropNotice& notice);

// The reply of `share` and `save_attachment`: "null" when no transfer was started.
std::string encode_share_reply(const std::optional<Transfer>& transfer);
// The reply of `resume_transfer` and `paste_image`.
std::string encode_transfer_reply(const Transfer& transfer);

// One stored payload, as the whole text.
Result<Job> stored_transfer_from_json(std::string_view text);
// The body of the service's answer to an upload step, as the whole text.
Result<UploadProgress> upload_progress_from_json(std::span<const std::uint8_t> body);
Result<UploadProgress> upload_progress_from_json(std::string_view body);
// The page's `direction` argument of `discard_transfer`, `pause_transfer`, `resume_transfer`.
Result<Direction> direction_from_json(const json::Value& value);
// The `source` argument of `share`, taken from the invocation; a fault is the command's
// invalid-arguments failure for `source`, wrapping the reader's text.
Result<ShareSource> share_source_from_json(const json::Invocation& inv);

// Appends `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD (file names).
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The notice for one dropped file or folder under `ticket`: the name is the last component of
// `path` as Unicode text (bytes that are not UTF-8 become U+FFFD), empty when it has none.
DropNotice drop_notice_for(const Uuid& ticket, const std::filesystem::path& path);

}  // namespace pelnix::records

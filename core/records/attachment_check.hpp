#pragma once

// The checks an attachment record must pass before the client does anything with its file: its
// name must be usable as a file name on every desktop the client runs on (the strictest rules
// are Windows'), its size within the transfer limit and its digest well formed. A received
// message keeps its place in the history whatever its attachment holds; the attachment is refused
// where it would be used, so that no sender can stop the sync pass of the people it writes to.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/users.hpp"
#include "core/util/error.hpp"

namespace pelnix::records {

// The largest attachment the client sends or receives: 256 MiB.
inline constexpr std::uint64_t kMaxAttachmentSize = 268'435'456;

// True when `name` (UTF-8) can name a file on Windows: not empty, at most 255 UTF-16 code units,
// no trailing space or dot, no control character or any of / \ : * ? " < > |, and no reserved
// device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and the superscript forms)
// before the first dot, with trailing white space and ASCII case ignored there.
bool check_windows_name(std::string_view name);

// The text of an attachment name that check_windows_name refuses, for one being shared and for
// one received.
inline constexpr std::string_view kWindowsNameNeeded =
    "The attachment needs a Windows-compatible filename";

// The file name that saving an attachment called `name` proposes: `name` without the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// make a name read as another, and shortened at a character boundary, its extension kept, to
// the 255 bytes a file name can have on Linux. Empty when nothing that could name a file is
// left. The attachment keeps its name; only the proposal differs.
std::string proposed_save_name(std::string_view name);

// True when the size is within kMaxAttachmentSize, the sha256 is 64 lower-case hexadecimal
// digits and the name passes check_windows_name. The id and the kind are not examined.
bool validate_attachment(const records::Attachment& attachment);

// validate_attachment with the reason: kWindowsNameNeeded for the name, "Invalid attachment" for
// the size or the digest.
Result<> check_received_attachment(const records::Attachment& attachment);

}  // namespace pelnix::records

#pragma once

// The JSON text of a sync page of the service's shape (directory, messages, recalls), for the
// benchmarks that read one.

#include <string>

namespace pelnix::bench {

// The text of a page of `messages` messages among 20 contacts in 10 conversations, some with
// attachments, AI providers and quotes, with escapes and non-ASCII text here and there.
std::string sync_page_text(int messages);

}  // namespace pelnix::bench

#pragma once

// libcurl initialised once for the program, with an allocator that wipes every block before it
// goes back to the heap (and every block left behind when one grows), and GnuTLS made to free and
// grow its blocks the same way. Internal to the HTTP client: every path that makes a curl handle
// calls it first.

namespace pelnix::http::detail {

void init_curl_once();

}  // namespace pelnix::http::detail

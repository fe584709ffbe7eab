/*
 * Checks account handles and prepares typed text for a lookup, working on ASCII bytes without
 * regard to the locale.
 */
#include "core/records/handles.hpp"

#include "core/util/white_space.hpp"

namespace pelnix::records {

namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_valid_handle(std::string_view handle) {
  // The length test comes first, so an empty handle returns before handle[0] is read.
  if (handle.size() < 3 || handle.size() > 32 || !is_ascii_letter(handle[0])) return false;
  for (char c : handle)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

std::string normalize_handle(std::string_view text) {
  std::string out(trim_unicode_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace pelnix::records

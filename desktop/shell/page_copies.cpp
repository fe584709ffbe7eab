#include "desktop/shell/page_copies.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/util/secure_zero.hpp"

namespace pelnix::shell {
namespace {

// The stream's blocks come from here and go back here only, so their whole size is known.
void wiping_free(gpointer block) {
  if (block == nullptr) return;
  secure_zero(block, malloc_usable_size(block));
  std::free(block);
}

// realloc() as the stream uses it, except that the block left behind is wiped first.
gpointer wiping_realloc(gpointer block, gsize size) {
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  void* grown = std::malloc(size);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) {
    std::memcpy(grown, block, std::min<std::size_t>(size, malloc_usable_size(block)));
    wiping_free(block);
  }
  return grown;
}

}  // namespace

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out.emplace(text ? text : "");
    if (text) secure_zero(text, std::strlen(text));
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

GOutputStream* new_wiping_memory_stream() {
  return g_memory_output_stream_new(nullptr, 0, wiping_realloc, wiping_free);
}

}  // namespace pelnix::shell

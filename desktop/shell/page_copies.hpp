#pragma once

// What the page sends (the text of a command call, the body of a raw call) may hold a password or
// an API key. The copies the shell takes of it on the native side are wiped before they go back
// to the heap; the copies inside WebKit and JavaScriptCore are theirs.

#include <gio/gio.h>
#include <jsc/jsc.h>

#include <optional>
#include <string>

namespace pelnix::shell {

// The text of the property `name` of `object`, or none when that is no string. The copy
// JavaScriptCore hands over is wiped before it is freed.
std::optional<std::string> string_property(JSCValue* object, const char* name);

// A growing in-memory output stream whose buffers are wiped before they are freed: the one it ends
// with, and each one it leaves behind as it grows.
GOutputStream* new_wiping_memory_stream();

}  // namespace pelnix::shell

#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/util/secure_zero.hpp"

namespace pelnix {

// Text that must not outlive its use in memory, such as a bearer token. Every buffer it has held
// is zeroed, spare capacity included, before it is given back: on destruction, on assignment and
// in the object that a move leaves behind (a short text lives inside the object itself, so a move
// copies it rather than handing over a heap buffer). The text can only be replaced as a whole,
// never grown in place, so the string never reallocates a buffer that still holds the secret.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
    secure_clear(other.text_);
  }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      secure_clear(text_);
      text_ = std::move(other.text_);
      secure_clear(other.text_);
    }
    return *this;
  }
  ~SecretString() { secure_clear(text_); }

  // `text` must not point into this object's own text.
  void assign(std::string_view text) {
    secure_clear(text_);
    text_.assign(text);
  }
  void clear() { secure_clear(text_); }

  std::string_view view() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
};

}  // namespace pelnix

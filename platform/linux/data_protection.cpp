#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <libsecret/secret.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pelnix::platform {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct ZeroOnExit {
  void* p;
  std::size_t n;
  ~ZeroOnExit() { explicit_bzero(p, n); }
};

bool fill_random(std::uint8_t* out, std::size_t n) {
  return gnutls_rnd(GNUTLS_RND_KEY, out, n) == 0;
}

// --- the key in the Secret Service -----------------------------------------------------------

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.pelnix.DataProtection",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

constexpr const char* kPurpose = "per-user data protection key";

bool decode_hex_key(const char* text, ProtectionKey& key) {
  if (text == nullptr || strlen(text) != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

void encode_hex_key(const ProtectionKey& key, char (&text)[65]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = kDigits[key[i] >> 4];
    text[2 * i + 1] = kDigits[key[i] & 15];
  }
  text[64] = '\0';
}

enum class Lookup { Found, Absent, Unavailable };

// Whether the key's item exists at all, locked or not; asks for no unlocking.
bool secret_service_has_item() {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &error,
                                             "purpose", kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return true;  // not known to be missing
  }
  bool any = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return any;
}

// Without a session bus, or with a bus but no Secret Service, this fails within milliseconds.
Lookup secret_service_lookup(ProtectionKey& key) {
  GError* error = nullptr;
  gchar* text =
      secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return Lookup::Unavailable;
  }
  // A dismissed unlock prompt also answers "nothing found". The key is then still there, locked:
  // taking it for missing would make a new one that replaces it, and every secret sealed under
  // the old key would no longer open.
  if (text == nullptr) return secret_service_has_item() ? Lookup::Unavailable : Lookup::Absent;
  bool ok = decode_hex_key(text, key);
  secret_password_free(text);  // zeroes the text before freeing it
  return ok ? Lookup::Found : Lookup::Unavailable;
}

bool secret_service_store(const ProtectionKey& key) {
  char text[65];
  ZeroOnExit z{text, sizeof text};
  encode_hex_key(key, text);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                           "Pelnix data protection key", text, nullptr, &error,
                                           "purpose", kPurpose, nullptr);
  if (error != nullptr) g_error_free(error);
  return ok;
}

// --- the fallback key file -------------------------------------------------------------------

std::optional<std::filesystem::path> key_file_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "pelnix" / "data-protection.key";
}

bool read_key_file(const std::filesystem::path& path, ProtectionKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 077) == 0 &&
            ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  return ok;
}

// Creates the key file without ever replacing one: the new key is written to a private temporary
// file and linked into place, which fails if another process got there first.
bool create_key_file(const std::filesystem::path& path, const ProtectionKey& key) {
  std::error_code ec;
  std::filesystem::path dir = path.parent_path();
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  std::string temp = (dir / ".data-protection.key.XXXXXX").string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  return ok;
}

std::optional<ProtectionKey> load_or_create_user_key() {
  ProtectionKey key{};
  Lookup found = secret_service_lookup(key);
  if (found == Lookup::Found) return key;
  auto file = key_file_path();
  if (file && read_key_file(*file, key)) return key;
  if (!fill_random(key.data(), key.size())) return std::nullopt;
  if (found == Lookup::Absent && secret_service_store(key)) return key;
  if (!file) return std::nullopt;
  if (create_key_file(*file, key)) return key;
  // Another process may have created it between our read and our link.
  if (read_key_file(*file, key)) return key;
  return std::nullopt;
}

// The key is fetched once per process: a locked keyring may ask the user to unlock it, and that
// must happen once, not on every use.
struct UserKey {
  std::once_flag once;
  std::optional<ProtectionKey> key;
  ~UserKey() {
    if (key) explicit_bzero(key->data(), key->size());
  }
};

const std::optional<ProtectionKey>& user_key() {
  static UserKey holder;
  std::call_once(holder.once, [] { holder.key = load_or_create_user_key(); });
  return holder.key;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ProtectionError> protect_bytes_with_key(
    const ProtectionKey& key, std::span<const std::uint8_t> data,
    std::span<const std::uint8_t> entropy, bool protect) {
  gcm_aes256_ctx ctx;
  ZeroOnExit zero_ctx{&ctx, sizeof ctx};
  gcm_aes256_set_key(&ctx, key.data());

  if (protect) {
    std::vector<std::uint8_t> out(kNonce + data.size() + kTag);
    if (!fill_random(out.data(), kNonce)) return std::unexpected(ProtectionError::Failed);
    gcm_aes256_set_iv(&ctx, kNonce, out.data());
    gcm_aes256_update(&ctx, entropy.size(), entropy.data());
    gcm_aes256_encrypt(&ctx, data.size(), out.data() + kNonce, data.data());
    gcm_aes256_digest(&ctx, kTag, out.data() + kNonce + data.size());
    return out;
  }

  if (data.size() < kNonce + kTag) return std::unexpected(ProtectionError::Failed);
  std::size_t n = data.size() - kNonce - kTag;
  std::vector<std::uint8_t> plain(n);
  gcm_aes256_set_iv(&ctx, kNonce, data.data());
  gcm_aes256_update(&ctx, entropy.size(), entropy.data());
  gcm_aes256_decrypt(&ctx, n, plain.data(), data.data() + kNonce);
  std::uint8_t tag[kTag];
  gcm_aes256_digest(&ctx, kTag, tag);
  bool authentic = memeql_sec(tag, data.data() + kNonce + n, kTag) != 0;
  if (!authentic) {
    explicit_bzero(plain.data(), plain.size());
    return std::unexpected(ProtectionError::Failed);
  }
  return plain;
}

std::expected<std::vector<std::uint8_t>, ProtectionError> protect_bytes(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy, bool protect) {
  const auto& key = user_key();
  if (!key) return std::unexpected(ProtectionError::Failed);
  return protect_bytes_with_key(*key, data, entropy, protect);
}

}  // namespace pelnix::platform

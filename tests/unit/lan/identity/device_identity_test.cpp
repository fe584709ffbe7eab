/*
 * Reads account, handle and key out of device certificates and checks which defect brings which
 * error. The suite makes one key and one authority for all its tests; a test starts from good(),
 * alters the options and has issue() sign them for that key. Most cases sit in one table that
 * pairs a change with the expected message. The reader judges structure and names, not the
 * signature, so a certificate that parses here has not yet been verified.
 */
#include "core/lan/identity/device_identity.hpp"

#include <gtest/gtest.h>

#include "core/util/sha256.hpp"
#include "tests/support/device_certificates.hpp"

namespace pelnix::lan {
namespace {

using testing::DeviceCertificateOptions;
using Kind = DeviceCertificateOptions::AltName::Kind;

// The leading zero digit and the hex letters are needed below: one shows a digit being dropped,
// the others let upper case differ from lower case.
const Uuid kAccount{{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3,
                     0xd2, 0xe1, 0xf0}};

class DeviceIdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = *generate_device_key();
    authority_ = new testing::TestAuthority();
  }
  // The authority is held by a raw pointer, so it has to be deleted here.
  static void TearDownTestSuite() {
    delete authority_;
    key_.reset();
  }
  static std::vector<std::uint8_t> issue(const DeviceCertificateOptions& options) {
    return authority_->issue(key_->public_key_der(), options);
  }
  // Sets the alternative names alone. The common name stays at the default of the options, which
  // the tests expect to read back as "alice".
  static DeviceCertificateOptions good() {
    DeviceCertificateOptions o;
    o.alt_names = testing::device_alt_names(kAccount);
    return o;
  }
  static inline SharedDeviceKey key_;
  static inline testing::TestAuthority* authority_ = nullptr;
};

TEST_F(DeviceIdentityTest, KeyAndItsPublicHalf) {
  const auto& der = device_public_key_der(*key_);
  // The outer length 0x59 is 89, plus two bytes of header. The fixed prefix below has 27 bytes
  // including the 04 of an uncompressed point, and 64 bytes of coordinates follow.
  ASSERT_EQ(der.size(), 91u);
  // SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING 04... }
  const std::vector<std::uint8_t> prefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), der.begin()));
  // Every sign-in gets a key of its own.
  EXPECT_NE(device_public_key_der(**generate_device_key()), der);
  // A key restored from its stored form must have the same public half, or certificates issued for
  // it would no longer fit.
  const auto again = DeviceKey::from_pkcs8(key_->pkcs8());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->public_key_der(), der);
}

TEST_F(DeviceIdentityTest, ReadsAGoodCertificate) {
  auto cert = issue(good());
  const auto identity = device_identity_from_certificate(cert);
  ASSERT_TRUE(identity) << identity.error().describe();
  EXPECT_EQ(identity->account, kAccount);
  EXPECT_EQ(identity->handle, "alice");
  EXPECT_EQ(identity->key_digest, sha256(key_->public_key_der()));
  // The identity holds the bare point, 04 and two coordinates of 32 bytes, which are the last 65
  // bytes of the DER form.
  ASSERT_EQ(identity->public_key.size(), 65u);
  EXPECT_TRUE(std::equal(identity->public_key.begin(), identity->public_key.end(),
                         key_->public_key_der().end() - 65));
  // Bytes after the certificate are not looked at.
  cert.insert(cert.end(), {0xde, 0xad, 0xbe, 0xef});
  const auto with_tail = device_identity_from_certificate(cert);
  ASSERT_TRUE(with_tail);
  EXPECT_EQ(*with_tail, *identity);
}

TEST_F(DeviceIdentityTest, CertificateRules) {
  const std::string name = peer_host_name(kAccount);
  std::string upper = name;
  // Changes the 32 digits and leaves the suffix alone, so that a refusal can only come from the
  // case of the digits.
  for (std::size_t i = 0; i < 32; ++i)
    if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 32);
  const std::string hyphenated = kAccount.to_string() + std::string(kAccountSuffix);
  // The explicit length is needed because the address contains zero bytes, at which a plain C
  // string would end after one byte.
  const std::string ip = std::string("\x0a\x00\x00\x01", 4);

  struct Case {
    std::string label;
    DeviceCertificateOptions options;
    std::string message;  // empty: accepted; "UUID": the UUID reader's error
  };
  std::vector<Case> cases;
  // Each case changes a fresh copy of the good options, so no change leaks into the next. The
  // change runs at once, which makes capturing locals by reference harmless.
  const auto add = [&](std::string label, auto change, std::string message) {
    auto o = good();
    change(o);
    cases.push_back({std::move(label), std::move(o), std::move(message)});
  };
  add(
      "later names ignored",
      [&](auto& o) {
        o.alt_names.push_back({Kind::Dns, "x.example"});
      },
      "");
  // The first DNS name counts, not the first entry, so an IP address in front does no harm.
  add(
      "ip entry before the name",
      [&](auto& o) {
        o.alt_names.insert(o.alt_names.begin(), {Kind::Ip, ip});
      },
      "");
  // A valid account name follows, but the reader does not search on for it once the first DNS name
  // is wrong.
  add(
      "first name outside the domain",
      [&](auto& o) {
        o.alt_names.insert(o.alt_names.begin(), {Kind::Dns, "host.example"});
      },
      "Invalid device account.");
  // The nearby name passes the check of the suffix and fails only when the rest is read as a UUID,
  // hence the different error.
  add(
      "nearby name first", [&](auto& o) { std::swap(o.alt_names[0], o.alt_names[1]); }, "UUID");
  // Upper case and hyphens, as in the next case, are both readable as a UUID. They are refused
  // because the name must have the exact form that peer_host_name writes.
  add(
      "upper case",
      [&](auto& o) {
        o.alt_names = {{Kind::Dns, upper}};
      },
      "Invalid device account.");
  add(
      "hyphenated",
      [&](auto& o) {
        o.alt_names = {{Kind::Dns, hyphenated}};
      },
      "Invalid device account.");
  add(
      "suffix only",
      [&](auto& o) {
        o.alt_names = {{Kind::Dns, std::string(kAccountSuffix)}};
      },
      "UUID");
  // Cutting off the leading zero leaves 31 digits, which must not be padded back to a valid
  // account.
  add(
      "31 digits",
      [&](auto& o) {
        o.alt_names = {{Kind::Dns, name.substr(1)}};
      },
      "UUID");
  add(
      "no extension", [&](auto& o) { o.alt_names.clear(); }, "Device account is missing.");
  add(
      "no DNS name",
      [&](auto& o) {
        o.alt_names = {{Kind::Ip, ip}};
      },
      "Device account is missing.");
  add(
      "no common name", [&](auto& o) { o.common_names.clear(); }, "Device handle is missing.");
  add(
      "two common names",
      [&](auto& o) {
        o.common_names = {"Zed99", "x"};
      },
      "");
  add(
      "a_b", [&](auto& o) { o.common_names = {"a_b"}; }, "");
  add(
      "two letters", [&](auto& o) { o.common_names = {"ab"}; }, "Invalid device handle.");
  add(
      "leading digit", [&](auto& o) { o.common_names = {"1abc"}; }, "Invalid device handle.");
  add(
      "hyphen", [&](auto& o) { o.common_names = {"a-bc"}; }, "Invalid device handle.");
  add(
      "33 bytes", [&](auto& o) { o.common_names = {std::string(33, 'a')}; },
      "Invalid device handle.");
  // The content is "abc" in two-byte characters, a valid handle if it were converted. The refusal
  // therefore comes from the string type alone.
  add(
      "BMPString",
      [&](auto& o) {
        o.common_names.clear();
        o.raw_common_name = std::vector<std::uint8_t>{0x1e, 0x06, 0, 'a', 0, 'b', 0, 'c'};
      },
      "The certificate's common name is not a text string.");

  for (const auto& c : cases) {
    const auto identity = device_identity_from_certificate(issue(c.options));
    if (c.message.empty()) {
      ASSERT_TRUE(identity) << c.label << ": " << identity.error().describe();
      EXPECT_EQ(identity->account, kAccount) << c.label;
    } else if (c.message == "UUID") {
      ASSERT_FALSE(identity) << c.label;
      // Only the beginning is compared, as the rest depends on what the UUID reader found wrong.
      EXPECT_TRUE(identity.error().message().starts_with("UUID parsing failed: "))
          << c.label << ": " << identity.error().message();
    } else {
      ASSERT_FALSE(identity) << c.label;
      EXPECT_EQ(identity.error().message(), c.message) << c.label;
    }
  }
  // The table checks accounts only, so the handles are compared here; of two common names the
  // first is taken.
  EXPECT_EQ(device_identity_from_certificate(issue(good()))->handle, "alice");
  auto two = good();
  two.common_names = {"Zed99", "other"};
  EXPECT_EQ(device_identity_from_certificate(issue(two))->handle, "Zed99");
}

TEST_F(DeviceIdentityTest, BytesThatAreNotACertificate) {
  auto cert = issue(good());
  // In turn: no bytes, a sequence that promises three bytes and has two, a certificate cut off
  // after 100 bytes, and a complete element that is not a sequence.
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01},
        std::vector<std::uint8_t>(cert.begin(), cert.begin() + 100),
        std::vector<std::uint8_t>{0x04, 0x02, 0x01, 0x02}}) {
    const auto identity = device_identity_from_certificate(bytes);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message(), "Invalid device certificate.");
  }
  // A certificate with its signature bytes damaged still parses; only TLS checks signatures.
  cert[cert.size() - 3] ^= 0xff;
  EXPECT_TRUE(device_identity_from_certificate(cert));
}

TEST(DeviceNames, HostNamesAndHandles) {
  EXPECT_EQ(peer_host_name(Uuid{}), std::string(32, '0') + ".pelnix.invalid");
  EXPECT_EQ(peer_host_name(kAccount), "0f1e2d3c4b5a69788796a5b4c3d2e1f0.pelnix.invalid");
  // One rule for the certificate reader and the user search.
  EXPECT_EQ(&is_valid_handle, &records::is_valid_handle);
}

}  // namespace
}  // namespace pelnix::lan

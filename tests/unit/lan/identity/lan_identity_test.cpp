/*
 * Builds LAN identities from an account, a key and an issued credential, then lets two of them
 * sign and check approvals. The keys and the two authorities are shared by the suite, while every
 * test gets a new account id. Credentials name the same authority as trusted whoever issued the
 * certificate, which is how the case of an unknown issuer arises. An approval has to pass several
 * checks: its time, its certificate at the moment of signing, its account and its signature over
 * the same bytes.
 */
#include "core/lan/identity/lan_identity.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/lan/identity/consent.hpp"
#include "core/util/sha256.hpp"
#include "tests/support/device_certificates.hpp"

namespace pelnix::lan {
namespace {

using testing::DeviceCertificateOptions;

class LanIdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two keys are needed because a credential is bound to one: the second serves as the wrong key
    // and as the key of the guest.
    key_ = *generate_device_key();
    other_key_ = *generate_device_key();
    authority_ = new testing::TestAuthority();
    foreign_ = new testing::TestAuthority("Foreign Authority");
  }
  static void TearDownTestSuite() {
    delete authority_;
    delete foreign_;
    key_.reset();
    other_key_.reset();
  }
  static DeviceCertificateOptions good(const Uuid& account) {
    DeviceCertificateOptions o;
    o.alt_names = testing::device_alt_names(account);
    return o;
  }
  static records::LanCredential credential(const DeviceCertificateOptions& o,
                                           const DeviceKey& key = *key_,
                                           const testing::TestAuthority* by = nullptr) {
    records::LanCredential c;
    c.certificate = (by ? by : authority_)->issue(key.public_key_der(), o);
    // This stays the suite's own authority even if another one issued the certificate, so a
    // foreign certificate meets a trust anchor that does not fit.
    c.authority = authority_->certificate();
    // An hour ahead in all cases, also for an expired certificate. The tests for validity thus
    // depend on the dates inside the certificate.
    c.expires_at = std::time(nullptr) + 3600;
    return c;
  }
  static std::shared_ptr<const LanIdentity> identity(const Uuid& account,
                                                     const SharedDeviceKey& key) {
    auto built = build_lan_tls_configs(account, key, authority_->credential(*key, account));
    EXPECT_TRUE(built) << built.error().describe();
    return *built;
  }

  const Uuid account_ = Uuid::new_v4();
  static inline SharedDeviceKey key_, other_key_;
  static inline testing::TestAuthority* authority_ = nullptr;
  static inline testing::TestAuthority* foreign_ = nullptr;
};

TEST_F(LanIdentityTest, BuildsFromAGoodCredential) {
  const auto id = identity(account_, key_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->key_digest, sha256(key_->public_key_der()));
  EXPECT_EQ(id->device_key, key_);
  EXPECT_TRUE(id->server_config && id->client_config.tls && id->client_verifier);
  const auto server = build_quic_server_config(*id);
  EXPECT_EQ(server->tls, id->server_config);
  EXPECT_EQ(server->max_pending, 16u);
  EXPECT_FALSE(server->migration);
  const auto transport = quic_transport_config();
  EXPECT_EQ(transport->max_bidi_streams, 1u);
  EXPECT_EQ(transport->max_uni_streams, 0u);
  EXPECT_EQ(transport->idle_timeout.count(), 12'000);
  // Keep-alives at 3, 6 and 9 seconds fall within the 12 seconds of idle time, so a single lost
  // one does not end a quiet connection.
  EXPECT_EQ(transport->keep_alive.count(), 3'000);
  EXPECT_FALSE(transport->datagrams);
}

TEST_F(LanIdentityTest, RefusedCredentials) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::string label;
    records::LanCredential credential;
    std::string message;  // a prefix of the error
  };
  auto expired = good(account_);
  expired.not_before = now - 7200;
  expired.not_after = now - 60;
  auto not_yet = good(account_);
  not_yet.not_before = now + 3600;
  not_yet.not_after = now + 7200;
  auto no_client = good(account_);
  no_client.client_auth = false;
  auto no_name = good(account_);
  no_name.alt_names.clear();
  auto bad_authority = credential(good(account_));
  // An empty sequence: well-formed DER, but no certificate.
  bad_authority.authority = {0x30, 0x00};
  const std::vector<Case> cases = {
      // The account is compared before the key.
      {"another account and key", credential(good(Uuid::new_v4()), *other_key_),
       "The device credential belongs to a different account."},
      {"another key", credential(good(account_), *other_key_),
       "The device credential belongs to a different key."},
      {"expired", credential(expired), "The certificate chain uses expired certificate."},
      {"not yet valid", credential(not_yet),
       "The certificate chain uses not yet valid certificate."},
      {"another authority", credential(good(account_), *key_, foreign_),
       "The certificate issuer is unknown."},
      {"no client purpose", credential(no_client),
       "The certificate chain does not match the intended purpose."},
      {"no name", credential(no_name), "Device account is missing."},
      {"authority unreadable", bad_authority, ""},
  };
  for (const auto& c : cases) {
    const auto built = build_lan_tls_configs(account_, key_, c.credential);
    ASSERT_FALSE(built) << c.label;
    // Looks for the text anywhere in the message, so other words around it do not matter.
    EXPECT_NE(built.error().message().find(c.message), std::string::npos)
        << c.label << ": " << built.error().message();
  }
}

TEST_F(LanIdentityTest, ExpiryIsCheckedAtTheGivenTime) {
  const std::time_t now = std::time(nullptr);
  auto o = good(account_);
  o.not_before = now - 7200;
  o.not_after = now - 60;
  // Two minutes ago lies inside the validity, which ended one minute ago. By the current time the
  // same certificate would be refused, as in the case "expired" above.
  EXPECT_TRUE(build_lan_tls_configs(account_, key_, credential(o), now - 120));
}

TEST_F(LanIdentityTest, ApprovalWindows) {
  const auto host = identity(account_, key_);
  const Uuid guest_account = Uuid::new_v4();
  const auto guest = identity(guest_account, other_key_);
  // The signed bytes are the domain tag, a zero byte and then the JSON text. The zero marks where
  // the tag ends.
  std::vector<std::uint8_t> bytes(kApprovalDomainTag.begin(), kApprovalDomainTag.end());
  bytes.push_back(0);
  const std::string room = R"({"id":"00000000-0000-0000-0000-000000000001"})";
  bytes.insert(bytes.end(), room.begin(), room.end());

  // Signing and checking use this one reading of the clock. With two readings, a second passing
  // between them would upset the cases at exactly 60 and 61.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  struct Case {
    std::int64_t offset;  // signed at now + offset
    bool fresh;
    bool accepted;
  };
  // A fresh approval may be up to 60 seconds old, the limit included. Without that demand age does
  // not matter, so 1800 seconds pass, but the limit of 60 seconds into the future holds either
  // way.
  const Case cases[] = {
      {-60, true, true},  {-61, true, false}, {60, true, true},     {61, true, false},
      {61, false, false}, {60, false, true},  {-1800, false, true}, {-1800, true, false},
  };
  for (const auto& c : cases) {
    // A negative offset becomes a huge unsigned number, and the addition wraps around to the
    // intended earlier time: an offset of -60 gives now - 60.
    const auto consent = sign_consent_at(*guest, bytes, now + static_cast<std::uint64_t>(c.offset));
    ASSERT_TRUE(consent);
    const auto verified = verify_consent_at(*host, *consent, bytes, guest_account, c.fresh, now);
    EXPECT_EQ(verified.has_value(), c.accepted)
        << c.offset << " fresh " << c.fresh << ": " << (verified ? "" : verified.error().message());
    if (!c.accepted) {
      EXPECT_EQ(verified.error().message(), "Invalid approval timestamp.");
    }
  }
  // A timestamp so large that adding the window overflows.
  auto consent = *sign_consent(*guest, bytes);
  // Adding 60 to this value would wrap to 59, a time long past, which a check without the demand
  // for freshness would accept. The signature no longer fits either, but the error shows that the
  // time is checked first.
  consent.signed_at = ~std::uint64_t{0};
  EXPECT_EQ(verify_consent(*host, consent, bytes, guest_account, false).error().message(),
            "Invalid approval timestamp.");
}

TEST_F(LanIdentityTest, ApprovalChecks) {
  const auto host = identity(account_, key_);
  const Uuid guest_account = Uuid::new_v4();
  const auto guest = identity(guest_account, other_key_);
  std::vector<std::uint8_t> bytes(kApprovalDomainTag.begin(), kApprovalDomainTag.end());
  bytes.push_back(0);
  bytes.push_back('{');
  const auto consent = *sign_consent(*guest, bytes);
  EXPECT_EQ(consent.certificate, guest->certificate);
  // A P-256 signature in DER has at most 72 bytes: two for the sequence, and twice two of header
  // plus up to 33 of number.
  EXPECT_LE(consent.signature.size(), 72u);
  EXPECT_TRUE(verify_consent(*host, consent, bytes, guest_account, true));
  // Both sides can check each other's approvals.
  EXPECT_TRUE(verify_consent(*guest, *sign_consent(*host, bytes), bytes, account_, true));
  // Two approvals in the same second both hold.
  EXPECT_TRUE(verify_consent(*host, *sign_consent(*guest, bytes), bytes, guest_account, true));

  auto other_bytes = bytes;
  other_bytes.back() = '[';
  EXPECT_EQ(verify_consent(*host, consent, other_bytes, guest_account, true).error().message(),
            "Could not verify account approval.");
  auto moved = consent;
  // One second less is still within the window, so the refusal shows that the signature covers the
  // time as well.
  moved.signed_at -= 1;
  EXPECT_EQ(verify_consent(*host, moved, bytes, guest_account, true).error().message(),
            "Could not verify account approval.");
  auto garbled = consent;
  // An empty sequence without the two numbers of a signature. It gets the same error as a wrong
  // signature.
  garbled.signature = {0x30, 0x00};
  EXPECT_EQ(verify_consent(*host, garbled, bytes, guest_account, true).error().message(),
            "Could not verify account approval.");
  // The approval itself is good, but it is checked against the host's account instead of the
  // guest's.
  EXPECT_EQ(verify_consent(*host, consent, bytes, account_, true).error().message(),
            "This approval belongs to another account.");

  // A certificate from another authority, and one used before it was valid.
  const std::time_t now = std::time(nullptr);
  auto foreign = consent;
  // Key and account are still the guest's, so the signature would hold and the issuer is the only
  // thing wrong.
  foreign.certificate = foreign_->issue(other_key_->public_key_der(), good(guest_account));
  EXPECT_EQ(verify_consent(*host, foreign, bytes, guest_account, false).error().message(),
            "The certificate is NOT trusted. The certificate issuer is unknown.");
  auto later = good(guest_account);
  later.not_before = now - 100;
  // Signed 200 seconds ago, while the certificate starts 100 seconds ago. It is valid by now, so
  // the refusal shows that the time of signing decides.
  auto early = *sign_consent_at(*guest, bytes, static_cast<std::uint64_t>(now - 200));
  // The certificate can be replaced after signing because it is issued for the same key.
  early.certificate = authority_->issue(other_key_->public_key_der(), later);
  EXPECT_EQ(
      verify_consent(*host, early, bytes, guest_account, false).error().message(),
      "The certificate is NOT trusted. The certificate chain uses not yet valid certificate.");
  // Expired since, but valid when it signed.
  auto old = good(guest_account);
  old.not_before = now - 86400 * 2;
  old.not_after = now - 3600;
  // Signed a day ago, inside a validity that ran from two days ago to one hour ago. The check
  // below cannot demand freshness, as a day is far beyond 60 seconds.
  auto historic = *sign_consent_at(*guest, bytes, static_cast<std::uint64_t>(now - 86400));
  historic.certificate = authority_->issue(other_key_->public_key_der(), old);
  EXPECT_TRUE(verify_consent(*host, historic, bytes, guest_account, false));
}

TEST(ConsentJson, CompactForm) {
  // The value 255 shows that bytes are written as unsigned numbers; the expected text also fixes
  // the order of the fields and the absence of spaces.
  records::Consent consent{{1, 255}, 1700000000, {0, 48}};
  EXPECT_EQ(consent_to_json(consent),
            R"({"certificate":[1,255],"signed_at":1700000000,"signature":[0,48]})");
}

}  // namespace
}  // namespace pelnix::lan

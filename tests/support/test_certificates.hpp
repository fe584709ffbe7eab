#pragma once

// Certificates for HTTPS tests on loopback, made at test time with the openssl command in a
// fresh temporary folder that is removed again with the object. Nothing here is ever trusted
// outside a test: only the test build's certificate-authority seam can name `ca`.

#include <memory>
#include <string>

namespace pelnix::testing {

struct TestCertificates {
  std::string folder;
  std::string ca;                // PEM: a certificate authority made for this test run
  std::string cert, key;         // PEM: a server certificate for 127.0.0.1 signed by `ca`
  std::string self_signed_cert;  // PEM: a self-signed server certificate for 127.0.0.1
  std::string self_signed_key;

  TestCertificates() = default;
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();
};

// Throws std::runtime_error when openssl is missing or fails.
std::unique_ptr<TestCertificates> make_test_certificates();

}  // namespace pelnix::testing

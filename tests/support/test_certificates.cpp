/*
 * Runs the openssl command to make a server certificate signed by a test authority, and a
 * self-signed one, in a fresh temporary folder. The authority comes first, because the server's
 * request is signed with its key; the destructor later removes the folder with everything in it.
 */
#include "tests/support/test_certificates.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pelnix::testing {

namespace {

void run(const std::string& command) {
  // A shell that finds no openssl also ends with a nonzero status, so a missing tool throws as a
  // failed run does.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test certificates: failed: " + command);
}

}  // namespace

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // The folder is still empty when mkdtemp failed; the error code keeps a failed removal from
  // throwing out of a destructor.
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::unique_ptr<TestCertificates> make_test_certificates() {
  auto made = std::make_unique<TestCertificates>();
  std::string pattern = (std::filesystem::temp_directory_path() / "pelnix-certs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("test certificates: cannot make a temporary folder");
  // Set before the first openssl run, so that a throw from there still removes the folder.
  made->folder = pattern;
  auto file = [&](const char* name) { return made->folder + "/" + name; };
  made->ca = file("ca.pem");
  made->cert = file("server.pem");
  made->key = file("server.key");
  made->self_signed_cert = file("self-signed.pem");
  made->self_signed_key = file("self-signed.key");
  {
    // The inner block closes the stream, so the extensions are written out before openssl reads
    // them.
    std::ofstream ext(file("server.ext"));
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  // With -nodes the keys stay unencrypted; otherwise openssl would ask for a passphrase.
  const std::string key_type = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  run("openssl req -x509 " + key_type + " -days 2 -subj '/CN=Pelnix test authority'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
      " -keyout " + file("ca.key") + " -out " + made->ca);
  run("openssl req " + key_type + " -subj /CN=127.0.0.1 -keyout " + made->key + " -out " +
      file("server.csr"));
  run("openssl x509 -req -days 2 -in " + file("server.csr") + " -CA " + made->ca + " -CAkey " +
      file("ca.key") + " -CAcreateserial -extfile " + file("server.ext") + " -out " + made->cert);
  run("openssl req -x509 " + key_type + " -days 2 -subj /CN=127.0.0.1" +
      " -addext subjectAltName=IP:127.0.0.1 -keyout " + made->self_signed_key + " -out " +
      made->self_signed_cert);
  return made;
}

}  // namespace pelnix::testing

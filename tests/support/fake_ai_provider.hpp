#pragma once

// The stand-in AI provider (tools/fake-ai-provider) as a child process of a C++ test, over HTTPS
// with a test authority made for the run, which the client trusts only through the test build's
// seam (assistant::set_provider_test_authority).
//
//   pelnix::testing::FakeAiProvider provider;
//   provider.script(R"({"path":"models","status":429})");   // the next models call answers 429
//   ... drive the client against provider.url() ...
//   auto log = provider.requests();                         // method, path, headers, body
//
// Without a script the stand-in answers as a provider does: a model list, or one assistant
// message naming the model and the prompt; an unknown bearer key gets 401 once keys are set.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_service.hpp"
#include "tests/support/test_certificates.hpp"

namespace pelnix::testing {

class FakeAiProvider {
 public:
  FakeAiProvider();

  // "https://127.0.0.1:PORT/"
  const std::string& url() const { return service_->url(); }
  // The PEM file of the authority that signed the stand-in's certificate.
  const std::string& authority() const { return certificates_->ca; }

  // Queues one answer for the next request whose last path segment is the entry's "path"
  // ("responses" or "models"; any request when absent). See tools/fake-ai-provider/README.md.
  void script(std::string_view entry_json);
  // Only these bearer keys are accepted from now on.
  void accept_keys(const std::vector<std::string>& keys);
  std::vector<LoggedRequest> requests() { return service_->requests(); }
  void reset();

 private:
  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<FakeService> service_;
};

}  // namespace pelnix::testing

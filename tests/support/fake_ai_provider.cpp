/*
 * Starts the provider script through FakeService with TLS files made for this object, then turns
 * each scripting call into a JSON POST on the control port, where an answer outside 2xx throws.
 */
#include "tests/support/fake_ai_provider.hpp"

#include "core/json/json.hpp"

namespace pelnix::testing {

FakeAiProvider::FakeAiProvider() : certificates_(make_test_certificates()) {
  FakeService::Options options;
  options.tls_cert = certificates_->cert;
  options.tls_key = certificates_->key;
  // Being a non-default program with TLS on, it must announce a second, plain-HTTP port for
  // control calls.
  options.program = "tools/fake-ai-provider/serve.py";
  service_ = std::make_unique<FakeService>(std::move(options));
}

void FakeAiProvider::script(std::string_view entry_json) {
  service_->control("POST", "/_test/script", entry_json);
}

void FakeAiProvider::accept_keys(const std::vector<std::string>& keys) {
  json::Array list;
  for (const auto& k : keys) list.emplace_back(k);
  json::Object body;
  body.insert_or_assign("keys", json::Value(std::move(list)));
  service_->control("POST", "/_test/keys", json::write_json_value(json::Value(std::move(body))));
}

void FakeAiProvider::reset() {
  service_->control("POST", "/_test/reset");
}

}  // namespace pelnix::testing

#include "tests/support/fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/util/base64.hpp"

namespace pelnix::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string source_dir() {
  // An empty variable counts as unset, so the folder compiled into the tests is used then too.
  if (const char* dir = std::getenv("PELNIX_SOURCE_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  return PELNIX_TEST_SOURCE_DIR;
}

[[noreturn]] void fail_with(const std::string& what) {
  throw std::runtime_error("fake service: " + what);
}

// The program's path as the shell would find it on PATH, or empty.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty entry stands for the current directory, as in a shell: "/usr/bin::/bin" tries
    // "./python3" between the two folders.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Reads one line from `fd` within `limit`; the line without its "\n".
std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto until = Clock::now() + limit;
  while (true) {
    // The remaining time is worked out anew on each pass, so the limit covers the whole line and
    // not each byte, and interrupted calls do not extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
      fail_with("no \"listening on\" line within " + std::to_string(limit.count()) +
                " s (so far: " + line + ")");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout or a poll error goes back to the top, where the deadline check ends the loop.
    if (n <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. The constructor may
    // call again for a second line, and a larger read could swallow it.
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail_with("the service ended before announcing its port (so far: " + line + ")");
    if (c == '\n') return line;
    line += c;
  }
}

// The request log carries bodies as base64 (core/util/base64.hpp decodes them).
std::string decode_body(std::string_view text) {
  auto bytes = pelnix::base64_decode(text);
  if (!bytes) fail_with("the request log holds a body that is not base64");
  return std::string(bytes->begin(), bytes->end());
}

struct RawAnswer {
  int status = 0;
  std::string body;
};

// One blocking HTTP/1.1 exchange on a fresh loopback connection, closed after the answer.
RawAnswer exchange(std::uint16_t port, std::string_view method, std::string_view target,
                   std::string_view body, std::string_view token = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_with("socket() failed");
  // The limit applies to each single send or receive, not to the exchange as a whole. When it runs
  // out, the call returns a negative result and the exchange fails.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail_with("cannot connect to the control port");
  }
  // "Connection: close" matters: the receive loop below does not look at Content-Length and takes
  // the end of the stream as the end of the answer.
  std::string request = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + std::string(token) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  for (std::size_t sent = 0; sent < request.size();) {
    // Without MSG_NOSIGNAL, a peer that has closed the connection could kill the test process with
    // SIGPIPE. A partial send continues from `sent`.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail_with("sending a control request failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail_with("reading a control answer failed");
    }
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t head_end = answer.find("\r\n\r\n");
  // Twelve characters are just enough for "HTTP/1.1 200". The status starts at offset 9, and atoi
  // stops at the space after it.
  if (!answer.starts_with("HTTP/1.") || head_end == std::string::npos || answer.size() < 12)
    fail_with("malformed control answer: " + answer.substr(0, 200));
  RawAnswer out;
  out.status = std::atoi(answer.c_str() + 9);
  out.body = answer.substr(head_end + 4);  // the service closes after the answer
  return out;
}

// A missing member and one of another type both give an empty string, so callers cannot tell them
// apart.
std::string text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->as_string() != nullptr ? *m->as_string() : "";
}

// Either integer form is accepted; a missing member or another type gives 0.
std::int64_t integer_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr) return 0;
  if (const std::uint64_t* u = m->as_unsigned()) return static_cast<std::int64_t>(*u);
  if (const std::int64_t* i = m->as_signed()) return *i;
  return 0;
}

// Unreserved characters and "/" pass through, so "/v1/sync" stays as it is, while "&" (0x26)
// becomes "%26" and cannot start a new query parameter. The unsigned char keeps c >> 4 within 0 to
// 15 for bytes above 127.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    // Equal lengths make indexing `name` with positions of `n` valid below.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value;
  }
  return std::nullopt;
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) {
  // -B: no bytecode files in the source tree.
  std::vector<std::string> args = {"python3",
                                   "-B",
                                   source_dir() + "/" + options.program,
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--test-controls"};
  if (options.seed_demo) args.insert(args.end(), {"--seed", "demo"});
  // The certificate path alone switches TLS on, so the key path has to be set with it.
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    tls_ = true;
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  // The program is looked up before the fork because execv does no PATH search and the child must
  // not allocate memory.
  const std::string python = find_program("python3");
  if (python.empty()) fail_with("python3 is not on the PATH");
  // These pointers refer to the strings inside `args`, which must stay unchanged until exec. The
  // list ends with the null pointer execv requires.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the new program. The copy that dup2 makes on
  // stdout does not inherit the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_with("pipe() failed");
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    fail_with("fork() failed");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec. The service ends with the test process,
    // even when that one dies without running a destructor.
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would follow. A changed parent
    // id reveals that case, and the child leaves.
    if (::getppid() != parent) ::_exit(1);
    ::execv(python.c_str(), argv.data());
    ::_exit(127);
  }
  // Stored before anything below can throw, so that stop can reap the child. The parent then
  // closes its write end; otherwise read_line would see no end of file when the child dies and
  // would wait out its limit.
  pid_ = child;
  ::close(pipe_fds[1]);
  stdout_fd_ = pipe_fds[0];

  // A constructor that throws here gets no destructor call, so the handler has to stop the child
  // and close the pipe itself.
  try {
    std::string line = read_line(stdout_fd_, std::chrono::seconds(20));
    const std::string prefix = "listening on ";
    std::size_t colon = line.rfind(':');
    if (!line.starts_with(prefix) || colon == std::string::npos)
      fail_with("unexpected line: " + line);
    url_ = line.substr(prefix.size());
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    if (port_ == 0) fail_with("no port in: " + line);
    control_port_ = port_;
    // Just this combination announces a control port. The default program under TLS keeps
    // control_port_ equal to port_, which control takes as the sign that no control calls are
    // possible.
    if (tls_ && options.program != Options{}.program) {
      std::string control = read_line(stdout_fd_, std::chrono::seconds(20));
      std::size_t at = control.rfind(':');
      if (!control.starts_with("control on ") || at == std::string::npos)
        fail_with("unexpected line: " + control);
      control_port_ = static_cast<std::uint16_t>(std::atoi(control.c_str() + at + 1));
    }
  } catch (...) {
    stop();
    throw;
  }
}

FakeService::~FakeService() {
  stop();
}

void FakeService::stop() {
  // Resetting pid_ and stdout_fd_ to -1 makes a second call harmless. The test for a positive pid
  // also matters because kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    // WNOHANG returns 0 while the child still runs, and another value ends the loop. After 10
    // seconds SIGKILL is sent and a blocking wait collects the child, so no zombie remains.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

json::Value FakeService::control(std::string_view method, std::string_view path,
                                 std::string_view json_body) {
  if (tls_ && control_port_ == port_) fail_with("the control calls need a plain-HTTP service");
  RawAnswer answer = exchange(control_port_, method, path, json_body);
  if (answer.status < 200 || answer.status > 299)
    fail_with(std::string(method) + " " + std::string(path) + " answered " +
              std::to_string(answer.status) + ": " + answer.body);
  // Empty text is not valid JSON, so it becomes null before the parser sees it.
  if (answer.body.empty()) return nullptr;
  Result<json::Value> value = json::parse_json_value(answer.body);
  if (!value) fail_with("control answer is no JSON: " + answer.body.substr(0, 200));
  return std::move(*value);
}

// Unlike control, this does not throw on an error status, so a test can examine a 401 or 503
// itself.
std::pair<int, std::string> FakeService::call(std::string_view method, std::string_view path,
                                              std::string_view json_body, std::string_view token) {
  if (tls_) fail_with("the direct calls need a plain-HTTP service");
  RawAnswer answer = exchange(port_, method, path, json_body, token);
  return {answer.status, std::move(answer.body)};
}

// The seed is placed between quotes without escaping, so pass a plain word: "demo" sends
// {"seed":"demo"}. An answer without accounts yields an empty array.
json::Value FakeService::reset(std::string_view seed) {
  json::Value answer =
      control("POST", "/_test/reset", std::string(R"({"seed":")") + std::string(seed) + "\"}");
  const json::Value* accounts = answer.find("accounts");
  return accounts != nullptr ? *accounts : json::Value(json::Array{});
}

std::int64_t FakeService::add_fault(std::string_view fault_json) {
  // The id is 0 when the answer carries no integer "id".
  return integer_member(control("POST", "/_test/faults", fault_json), "id");
}

void FakeService::remove_fault(std::int64_t id) {
  control("DELETE", "/_test/faults/" + std::to_string(id));
}

void FakeService::clear_faults() {
  control("DELETE", "/_test/faults");
}

void FakeService::clear_requests() {
  control("DELETE", "/_test/requests");
}

std::vector<LoggedRequest> FakeService::requests(std::string_view path, std::string_view method) {
  // The fixed first parameter lets each optional filter start with "&".
  std::string target = "/_test/requests?since=0";
  if (!path.empty()) target += "&path=" + percent_encode(path);
  if (!method.empty()) target += "&method=" + percent_encode(method);
  json::Value answer = control("GET", target);
  std::vector<LoggedRequest> out;
  const json::Value* list = answer.find("requests");
  // An answer without a request array counts as an empty log and does not throw.
  if (list == nullptr || list->as_array() == nullptr) return out;
  for (const json::Value& entry : *list->as_array()) {
    LoggedRequest r;
    r.index = integer_member(entry, "index");
    r.method = text_member(entry, "method");
    r.path = text_member(entry, "path");
    r.query = text_member(entry, "query");
    r.body = decode_body(text_member(entry, "body_b64"));
    // Text such as "dropped" is kept, a number such as 503 becomes "503", and null or a missing
    // member leaves the status empty.
    const json::Value* status = entry.find("status");
    if (status != nullptr && status->as_string() != nullptr)
      r.status = *status->as_string();
    else if (status != nullptr && !status->is_null())
      r.status = std::to_string(integer_member(entry, "status"));
    if (const json::Value* headers = entry.find("headers"); headers && headers->as_array()) {
      for (const json::Value& pair : *headers->as_array()) {
        const json::Array* nv = pair.as_array();
        // Entries other than a pair of strings are skipped. The size test must come before the two
        // element accesses.
        if (nv == nullptr || nv->size() != 2 || !(*nv)[0].as_string() || !(*nv)[1].as_string())
          continue;
        r.headers.emplace_back(*(*nv)[0].as_string(), *(*nv)[1].as_string());
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pelnix::testing

#include "registry/auth.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file_ops.h"
#include "base/process.h"
#include "base/text.h"
#include "yaml/scalar.h"

extern char** environ;

namespace republish {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxHelperAnswer = std::size_t{1} << 20;
constexpr std::string_view kHubKey = "https://index.docker.io/v1/";

std::string stringAt(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The domain an "auths" key names: its URL scheme and path dropped.
std::string_view keyDomain(std::string_view key) {
  if (const std::size_t scheme = key.find("://"); scheme != std::string_view::npos) {
    key.remove_prefix(scheme + 3);
  }
  return key.substr(0, key.find('/'));
}

bool matchesDomain(std::string_view key, std::string_view domain) {
  const std::string_view named = keyDomain(key);
  if (domain == "docker.io") {
    return named == "index.docker.io" || named == "docker.io" || named == "registry-1.docker.io";
  }
  return named == domain;
}

bool isHelperName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

std::string dockerConfigPath(const char* dockerConfig, const char* home) {
  if (dockerConfig != nullptr && *dockerConfig != '\0') {
    return joinPath(dockerConfig, "config.json");
  }
  if (home != nullptr && *home != '\0') return joinPath(joinPath(home, ".docker"), "config.json");
  return {};
}

std::string credentialKey(std::string_view domain) {
  return domain == "docker.io" ? std::string(kHubKey) : std::string(domain);
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    unsigned value = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      value = (value << 8U) | (j < n ? static_cast<unsigned char>(data[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(value >> (18 - 6 * j)) & 63U] : '=';
    }
  }
  return out;
}

Error findCredentialSource(std::string_view configText, std::string_view domain,
                           CredentialSource* source) {
  *source = CredentialSource();
  const Json json = Json::parse(configText.begin(), configText.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Error("not a JSON object");
  const std::string key = credentialKey(domain);
  std::string helper;
  if (const auto helpers = json.find("credHelpers");
      helpers != json.end() && helpers->is_object()) {
    for (const auto& [name, value] : helpers->items()) {
      if (value.is_string() && matchesDomain(name, domain)) helper = value.get<std::string>();
    }
  }
  if (helper.empty()) helper = stringAt(json, "credsStore");
  if (!helper.empty()) {
    if (!isHelperName(helper)) {
      return Error("a credential helper's name is not made of [A-Za-z0-9._-]");
    }
    source->Helper = helper;
    source->ServerUrl = key;
    return {};
  }
  const auto auths = json.find("auths");
  if (auths == json.end() || !auths->is_object()) return {};
  for (const auto& [name, entry] : auths->items()) {
    if (!matchesDomain(name, domain)) continue;
    const std::string encoded = stringAt(entry, "auth");
    if (!encoded.empty()) {
      std::string decoded;
      const std::size_t colon = decodeBase64(encoded, &decoded) ? decoded.find(':') : 0;
      if (decoded.empty() || colon == std::string::npos) {
        return Error(concat({"the \"auth\" of \"", name, "\" is not base64 of user:secret"}));
      }
      source->Stored = {decoded.substr(0, colon), decoded.substr(colon + 1), {}};
    } else {
      source->Stored = {stringAt(entry, "username"), stringAt(entry, "password"), {}};
    }
    source->Stored.IdentityToken = stringAt(entry, "identitytoken");
    if (name == key || !source->Stored.empty()) return {};
  }
  return {};
}

namespace {

// Waits for the process pid (watched by pidfd, or polled when it is -1) to
// exit, until deadline; whether it did, its status in *status.
bool waitUntil(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched = {pidfd, POLLIN, 0};
    const int wait = pidfd >= 0 ? static_cast<int>(std::min<long>(left.count(), 60000))
                                : static_cast<int>(std::min<long>(left.count(), 100));
    ::poll(&watched, 1, wait);
  }
}

}  // namespace

Error runCredentialHelper(const std::string& helper, const std::string& serverUrl,
                          std::chrono::milliseconds timeout, Credential* credential) {
  *credential = Credential();
  const std::string program = concat({"docker-credential-", helper});
  std::string path;
  if (Error err = findProgram(program, &path); err.failed()) return err;
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(concat({program, ": ", errnoDescription(errno)}));
  Fd inRead(in[0]);
  Fd inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(concat({program, ": ", errnoDescription(errno)}));
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  // What a helper says on failure may quote what it was given.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // In a process group of its own, so that at the deadline the helper and
  // whatever it started end together.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("get"), nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Error(concat({program, ": ", errnoDescription(spawned)}));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  inRead.close();
  outWrite.close();
  {
    // A helper that exits without reading must not end this process. The
    // request is far smaller than a pipe holds, so the write cannot block.
    const IgnoredSignal noPipeSignal(SIGPIPE);
    const std::string request = serverUrl + "\n";
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t written = ::write(inWrite.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  inWrite.close();
  // The answer is read until the helper has exited (a child of its may
  // hold the pipe open long after), or until the deadline.
  const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
  std::string answer;
  bool tooLong = false;
  bool ended = false;
  bool late = false;
  int status = 0;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // Without a pidfd (an old kernel) the exit is looked for ten times a second.
    const int wait = exited.get() >= 0 ? static_cast<int>(std::min<long>(left.count(), 60000))
                                       : static_cast<int>(std::min<long>(left.count(), 100));
    pollfd watched[2] = {{outRead.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    if (::poll(watched, 2, wait) < 0 && errno != EINTR) break;
    bool drained = false;
    for (;;) {
      const ssize_t got = ::read(outRead.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) drained = true;
      if (got <= 0) break;
      if (answer.size() + static_cast<std::size_t>(got) > kMaxHelperAnswer) {
        tooLong = true;
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (tooLong) break;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      ended = true;
      // What it wrote before it exited is in the pipe: read it, then stop.
      for (;;) {
        const ssize_t got = ::read(outRead.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (answer.size() + static_cast<std::size_t>(got) > kMaxHelperAnswer) {
          tooLong = true;
          break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
      }
      break;
    }
    if (drained) {
      // End of file: only the exit is waited for now.
      outRead.close();
      if (!waitUntil(pid, exited.get(), deadline, &status)) {
        late = true;
      } else {
        ended = true;
      }
      break;
    }
  }
  outRead.close();
  if (!ended) {
    // Too late, or too long: the helper's whole group ends now.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (late) {
    return Error(
        concat({program, " get: no answer within ",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
                " s (--timeout); it was ended"}));
  }
  if (tooLong) return Error(concat({program, " get: an answer larger than 1 MiB"}));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (answer.find("credentials not found") != std::string::npos) return {};
    return Error(
        concat({program, " get: ",
                WIFEXITED(status) ? concat({"exit status ", std::to_string(WEXITSTATUS(status))})
                                  : std::string("ended by a signal")}));
  }
  const Json json = Json::parse(answer.begin(), answer.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Error(concat({program, " get: an answer that is not a JSON object"}));
  }
  *credential = {stringAt(json, "Username"), stringAt(json, "Secret"), {}};
  if (credential->Username == "<token>") {
    credential->IdentityToken = std::move(credential->Secret);
    credential->Username.clear();
    credential->Secret.clear();
  }
  return {};
}

Error lookupCredential(const std::string& configPath, std::string_view domain,
                       std::chrono::milliseconds timeout, Credential* credential) {
  *credential = Credential();
  if (configPath.empty()) return {};
  std::string text;
  if (Error err = readWholeFile(configPath, &text); err.failed()) {
    if (::access(configPath.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    return err;
  }
  CredentialSource source;
  if (Error err = findCredentialSource(text, domain, &source); err.failed()) {
    return Error(concat({configPath, ": ", err.Message}));
  }
  if (!source.Helper.empty())
    return runCredentialHelper(source.Helper, source.ServerUrl, timeout, credential);
  *credential = source.Stored;
  return {};
}

std::string tokenOfAnswer(std::string_view body) {
  const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  std::string token;
  for (const char* name : {"token", "access_token"}) {
    const auto found = json.find(name);
    if (found != json.end() && found->is_string() && token.empty()) {
      token = found->get<std::string>();
    }
  }
  const bool printable =
      std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
  return printable ? token : std::string();
}

}  // namespace republish

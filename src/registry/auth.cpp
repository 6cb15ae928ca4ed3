#include "registry/auth.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

Error runCredentialHelper(const std::string& helper, const std::string& serverUrl,
                          Credential* credential) {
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
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("get"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Error(concat({program, ": ", errnoDescription(spawned)}));
  inRead.close();
  outWrite.close();
  {
    // A helper that exits without reading must not end this process.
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
  std::string answer;
  bool tooLong = false;
  char buffer[4096];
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
  outRead.close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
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
                       Credential* credential) {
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
    return runCredentialHelper(source.Helper, source.ServerUrl, credential);
  *credential = source.Stored;
  return {};
}

}  // namespace republish

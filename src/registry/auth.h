#pragma once

// The Docker client's registry credentials, read as the client reads them,
// so that one `docker login` serves the run and the check: the client's
// config.json, its "auths", "credsStore" and "credHelpers", the helpers run
// as `docker-credential-<name> get`. No text here ever holds a credential
// in an error message.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace republish {

struct Credential {
  std::string Username;
  std::string Secret;
  // An identity token (a refresh token for a Bearer realm), which the client
  // keeps instead of a password after some logins: "identitytoken" in
  // "auths", or a helper's answer with the user "<token>".
  std::string IdentityToken;

  bool empty() const { return Username.empty() && Secret.empty() && IdentityToken.empty(); }
};

// Where the client's configuration is: $DOCKER_CONFIG/config.json when
// DOCKER_CONFIG is set and not empty, else $HOME/.docker/config.json; empty
// when neither is set.
std::string dockerConfigPath(const char* dockerConfig, const char* home);

// How the credential of one registry is found.
struct CredentialSource {
  std::string Helper;     // the helper's name, when a helper holds it
  std::string ServerUrl;  // what the helper is asked for
  Credential Stored;      // from "auths", when no helper holds it
};

// The key the client files a registry's credential under:
// "https://index.docker.io/v1/" for docker.io, the domain otherwise.
std::string credentialKey(std::string_view domain);

// Finds how the credential for domain is held in the configuration text:
// credHelpers[key], else credsStore, else auths (matching a key given as
// the domain or as a URL of it; "auth" is base64 of "user:secret", or
// "username" and "password"). An empty source when none is held. Fails with
// "<what>: ..." for a configuration that cannot be read, or a helper name
// that is not [A-Za-z0-9._-].
Error findCredentialSource(std::string_view configText, std::string_view domain,
                           CredentialSource* source);

// Runs `docker-credential-<helper> get` with serverUrl on its standard
// input, from the directories of PATH, in a process group of its own, and
// reads its answer until it exits. A helper that has no credential for the
// server (it says "credentials not found") gives an empty credential and
// success. One that has not exited within timeout is ended with its whole
// group: "docker-credential-NAME get: no answer within N s (--timeout); it
// was ended".
Error runCredentialHelper(const std::string& helper, const std::string& serverUrl,
                          std::chrono::milliseconds timeout, Credential* credential);

// The credential for domain from the client's configuration at configPath
// (a missing file holds none), running a helper when one holds it, for at
// most timeout.
Error lookupCredential(const std::string& configPath, std::string_view domain,
                       std::chrono::milliseconds timeout, Credential* credential);

// The access token of a token server's answer (JSON): "token", or else
// "access_token", when it is a non-empty string of printable ASCII without
// blanks; empty for anything else.
std::string tokenOfAnswer(std::string_view body);

// Standard base64, with padding (decodeBase64 reads it back).
std::string base64Encode(std::string_view data);

}  // namespace republish

#pragma once
// The stored Tailscale API credential and the `auth` command that sets, shows and removes it.

#include <string>
#include <vector>

#include "connector/core/cli.hpp"
#include "internal/tsapi/client.hpp"
#include "internal/tsapi/credentials.hpp"

namespace connector {

base::Status cmdAuth(const Args& args);

// The tailnet's devices, when the credential can list them and read the policy file.
base::Result<std::vector<tsapi::Device>> credentialAccess(const tsapi::Credentials& creds);
// Proves a credential against the API and this computer's app nodes; prints its success line.
base::Status verifyCredentials(const std::string& stateDir, const tsapi::Credentials& creds);

// The secret from the terminal without echo (echo comes back even when interrupted), or the
// whole of a piped input, at most 4096 bytes, trimmed.
base::Result<std::string> readSecret(int fd, const std::string& prompt);
// Refuses a secret of the wrong kind by its prefix.
base::Status checkSecretShape(const tsapi::Credentials& creds);

}  // namespace connector

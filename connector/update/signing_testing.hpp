#pragma once
// Test signing: indexes signed with the build folder's test release keys through
// tests/e2e/releasesign.py, the same signer the end-to-end tests use.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "connector/update/keys.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/base/testdir.hpp"
#include "internal/jsonfile/jsonfile.hpp"

namespace connector::testing {

// The two test keys: the Ed25519 one, signed by ssh-keygen, and the P-256 security-key one.
inline std::string edKey() { return std::string(RELEASE_TEST_KEYS) + "/ed25519"; }
inline std::string skKey() { return std::string(RELEASE_TEST_KEYS) + "/sk.pem"; }

struct signRequest {
  std::string data, ns;
  std::string key = edKey();
  int flags = 1;  // the security-key flags byte: 1 is user presence
};

// The armoured signatures, in order, made at one start of the signer: starting Python costs
// far more than a signature.
inline std::vector<std::string> signAll(const std::vector<signRequest>& reqs) {
  base::TestDir dir("zsign");
  std::string in = dir / "requests";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& r : reqs) {
      base::Json j = {{"key", r.key}, {"namespace", r.ns}, {"data", base::base64Encode(r.data)}, {"flags", r.flags}};
      f << j.dump() << "\n";
    }
  }
  std::string cmd = std::string(PYTHON3) + " " + RELEASESIGN + " batch < '" + in + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::vector<std::string> sigs;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    sigs.push_back(base::Json::parse(out.substr(pos, nl - pos)).get<std::string>());
  sigs.resize(reqs.size());
  return sigs;
}

inline std::string sign(const std::string& data, const std::string& ns, const std::string& key = edKey(),
                        int flags = 1) {
  return signAll({{data, ns, key, flags}})[0];
}

// The test keys as the test build's release keys.
inline std::vector<sshKey> testKeys() {
  auto text = jsonfile::ReadFile(std::string(RELEASE_TEST_KEYS) + "/authorized_keys");
  if (!text) return {};
  auto keys = parseKeys(*text);
  return keys ? *keys : std::vector<sshKey>{};
}

}  // namespace connector::testing

// Helpers shared by the nftables engine tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/nft/types.h"
#include "common/records.h"

namespace fm::nft::testing {

// Builds an enabled rule from the given fields, naming it after its id, so id "r1" yields name
// "name-r1"; cidrs default to none and are wrapped in a List.
inline ForwardRule MakeRule(std::string id, std::string protocol, int64_t listen, std::string host,
                            int64_t target_port, std::vector<std::string> cidrs = {},
                            bool enabled = true) {
  ForwardRule r;
  r.id = std::move(id);
  r.name = "name-" + r.id;
  r.protocol = std::move(protocol);
  r.listen_port = listen;
  r.target_host = std::move(host);
  r.target_port = target_port;
  r.enabled = enabled;
  r.source_cidrs = List<std::string>(cidrs);
  return r;
}

// Pairs a rule with one target address and leaves the remaining resolved fields empty, so the rule
// has no IPv6 address.
inline resolvedRule Resolved(ForwardRule r, std::string ip) {
  return {std::move(r), std::move(ip), "", "", {}};
}

// A rule whose target has an address of each family given ("" for none).
inline resolvedRule ResolvedBoth(ForwardRule r, std::string ip, std::string ip6) {
  return {std::move(r), std::move(ip), "", std::move(ip6), {}};
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string, so a
// missing golden simply fails the comparison.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares text with tests/testdata/NAME; FM_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGolden(const std::string& name, const std::string& text) {
  std::string path = std::string(FM_TESTDATA_DIR) + "/" + name;
  // Only the exact value "1" rewrites; "true", "0" or an unset variable compare instead.
  if (const char* u = std::getenv("FM_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // Rewriting returns before comparing, so the test passes whatever the text was.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(ReadFile(path), text) << "golden " << name << " differs (FM_UPDATE_GOLDEN=1 rewrites)";
}

}  // namespace fm::nft::testing

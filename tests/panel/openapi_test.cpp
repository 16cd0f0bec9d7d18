// docs/openapi.yaml against the panel's route table: every route is
// described with its method, and nothing is described that the panel does
// not route, so that neither can drift from the other.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "http_test_fixture.h"
#include "panel/alerts/service.h"
#include "panel/http/server.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

struct PathDoc {
  std::set<std::string> methods;  // upper case
  bool any_method = false;
  std::set<std::string> responses_missing;  // methods with no "responses:"
};

// The paths of the document's "paths:" section with their operations. The
// document is read by its indentation: paths at two spaces, their keys at
// four, an operation's keys at six.
std::map<std::string, PathDoc> ReadPaths(const std::string& text) {
  static const std::set<std::string> kMethods = {"get",   "put",     "post", "delete",
                                                 "patch", "options", "head", "trace"};
  std::map<std::string, PathDoc> out;
  std::istringstream in(text);
  std::string line;
  bool in_paths = false;
  std::string path, method;
  bool saw_responses = true;
  auto close_op = [&] {
    if (!method.empty() && !saw_responses) out[path].responses_missing.insert(method);
    method.clear();
    saw_responses = true;
  };
  const std::regex path_re(R"(^  (/[^:]*):\s*$)");
  const std::regex key_re(R"(^    ([a-z-]+):(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      close_op();
      in_paths = line == "paths:";
      continue;
    }
    if (!in_paths) continue;
    if (std::regex_match(line, m, path_re)) {
      close_op();
      path = m[1];
      out[path];
    } else if (std::regex_match(line, m, key_re)) {
      close_op();
      const std::string key = m[1];
      if (key == "x-any-method") {
        out[path].any_method = m[2].str().find("true") != std::string::npos;
      } else if (kMethods.contains(key)) {
        method = key;
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out[path].methods.insert(method);
        saw_responses = false;
      }
    } else if (line.starts_with("      responses:")) {
      saw_responses = true;
    }
  }
  close_op();
  return out;
}

TEST(OpenAPITest, DescribesExactlyTheRouteTable) {
  std::ifstream f(std::string(FM_SOURCE_DIR) + "/docs/openapi.yaml");
  ASSERT_TRUE(f) << "docs/openapi.yaml missing";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  ASSERT_TRUE(text.starts_with("openapi: 3.1.0\n"));
  const auto doc = ReadPaths(text);

  // A panel with a store and alert settings registers every route.
  TempDir dir;
  auto opened = OpenStore(dir.path() + "/ferrymesh.db", "root", "root-password-1");
  ASSERT_TRUE(opened) << opened.error().message();
  alerts::AlertService alerts(*opened->store, SystemClock::Instance());
  ServerOptions o;
  o.web_dir = dir.path();
  o.alerts = &alerts;
  Server server(opened->store.get(), std::move(o));
  const auto routes = server.router().List();
  ASSERT_GT(routes.size(), 30u);

  std::set<std::string> routed_paths;
  for (const auto& [method, pattern] : routes) {
    routed_paths.insert(pattern);
    auto it = doc.find(pattern);
    if (it == doc.end()) {
      ADD_FAILURE() << pattern << " is routed but not described";
      continue;
    }
    if (method == "*") {
      EXPECT_TRUE(it->second.any_method) << pattern << " takes every method: mark x-any-method";
    } else {
      EXPECT_TRUE(it->second.methods.contains(method))
          << method << " " << pattern << " is routed but not described";
    }
  }
  for (const auto& [path, d] : doc) {
    EXPECT_TRUE(routed_paths.contains(path)) << path << " is described but not routed";
    EXPECT_FALSE(d.methods.empty()) << path << " has no operation";
    EXPECT_TRUE(d.responses_missing.empty()) << path << ": an operation without responses";
    if (d.any_method || !routed_paths.contains(path)) continue;
    for (const std::string& m : d.methods) {
      const bool routed = std::any_of(routes.begin(), routes.end(), [&](const auto& r) {
        return r.second == path && r.first == m;
      });
      EXPECT_TRUE(routed) << m << " " << path << " is described but not routed";
    }
  }
}

}  // namespace
}  // namespace fm::panel

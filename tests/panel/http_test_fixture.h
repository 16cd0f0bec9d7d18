// Runs a panel Server (or a bare HttpServer) in-process on an ephemeral
// loopback port for the HTTP tests, with a temporary web directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/http/http_server.h"
#include "panel/http/server.h"
#include "panel/store/store.h"
#include "test_http_client.h"

namespace fm::panel {

// A temporary directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fm-http-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Writes a file (parents made) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Collects log lines from several threads.
class LogCapture {
 public:
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A panel Server with a real store in a temporary directory, serving a web
// directory on 127.0.0.1:0.
class RunningPanel {
 public:
  RunningPanel(std::string web_dir, std::string trusted = std::string(kDefaultTrustedProxies)) {
    auto opened = OpenStore(data.path() + "/ferrymesh.db", "admin", "test-password-1");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (opened) store = std::move(opened->store);
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.web_dir = std::move(web_dir);
    auto tp = TrustedProxies::Parse(trusted);
    EXPECT_TRUE(tp.has_value());
    if (tp) o.trusted_proxies = *tp;
    o.log = log.Sink();
    server = std::make_unique<Server>(store.get(), std::move(o));
    auto st = server->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    thread = std::thread([this] { serve_status = server->Serve(); });
  }
  ~RunningPanel() {
    server->Stop();
    thread.join();
  }
  uint16_t port() const { return server->Port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  TempDir data;
  std::unique_ptr<Store> store;
  LogCapture log;
  std::unique_ptr<Server> server;
  std::thread thread;
  Status serve_status;
};

// A bare HttpServer around a test handler.
class RunningHttp {
 public:
  RunningHttp(Handler h, HttpServerOptions o = {}) {
    o.threads = o.threads > 0 ? o.threads : 2;
    server = std::make_unique<HttpServer>(std::move(h), std::move(o));
    auto st = server->Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    thread = std::thread([this] { serve_status = server->Serve(); });
  }
  ~RunningHttp() { Stop(); }
  void Stop(Duration grace = std::chrono::seconds(10)) {
    server->Shutdown(grace);
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return server->port(); }

  std::unique_ptr<HttpServer> server;
  std::thread thread;
  Status serve_status;
};

}  // namespace fm::panel

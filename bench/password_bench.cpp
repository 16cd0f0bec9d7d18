// Cost of one HashPassword (and one VerifyPassword) beside a direct OpenSSL
// PBKDF2-HMAC-SHA256 call with the same 120000 iterations, and beside the
// openssl command-line KDF when that program is installed. Prints the medians
// and their ratios.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.h"

extern char** environ;

namespace {

// An odd count makes the median a single middle sample: with 9 runs, median takes index 4 of the
// sorted times.
constexpr int kRounds = 9;

// Appends the elapsed wall time in milliseconds only when fn succeeds, so a failed call leaves no
// sample and the caller decides what a failure means.
bool timeOnce(const std::function<bool()>& fn, std::vector<double>& ms) {
  auto start = std::chrono::steady_clock::now();
  if (!fn()) return false;
  auto end = std::chrono::steady_clock::now();
  ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  return true;
}

// Sorts a copy so the caller's samples keep their run order; for an even count it picks the upper
// of the two middle values, and it needs at least one sample.
double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Runs argv with standard output and error sent to /dev/null; true on exit 0.
bool spawnQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // The p variant looks the program up in PATH, which lets the absence of openssl show up as a
  // failed spawn or a nonzero exit.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only the iteration count varies between calls; key length, digest, password and salt stay fixed
// so that runs differ in KDF work alone.
std::vector<std::string> opensslKdf(int iterations) {
  return {"openssl", "kdf",    "-keylen", "32",     "-kdfopt", "digest:SHA256",
          "-kdfopt", "pass:x", "-kdfopt", "salt:y", "-kdfopt", "iter:" + std::to_string(iterations),
          "PBKDF2"};
}

}  // namespace

int main() {
  const std::string password = "correct horse battery staple";
  std::string stored;
  auto hash = [&] {
    auto h = fm::HashPassword(password);
    if (!h) return false;
    stored = *h;
    return true;
  };
  auto verify = [&] { return fm::VerifyPassword(password, stored); };
  auto direct = [&] {
    unsigned char out[32];
    // The salt has 18 characters and exactly 18 bytes are passed, so its terminating zero is not
    // hashed.
    const char salt[] = "abcdefghijklmnopqr";
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt), 18, 120000, EVP_sha256(),
                             32, out) == 1;
  };
  auto cli = [] { return spawnQuiet(opensslKdf(120000)); };
  // A single iteration is almost pure process start-up, which is later subtracted from the full
  // run.
  auto cli_start = [] { return spawnQuiet(opensslKdf(1)); };
  // This probe run decides whether the command-line contenders are timed at all.
  bool have_cli = spawnQuiet(opensslKdf(1));

  // Rounds interleave the contenders so that load from other processes on
  // the machine falls on all of them alike.
  std::vector<double> hash_ms, verify_ms, direct_ms, cli_ms, cli_start_ms;
  for (int i = 0; i < kRounds; ++i) {
    // Hash runs before verify because verify checks the stored string that hash has just written.
    if (!timeOnce(hash, hash_ms) || !timeOnce(verify, verify_ms) || !timeOnce(direct, direct_ms)) {
      std::fprintf(stderr, "a measured call failed\n");
      return 1;
    }
    if (have_cli) {
      // One failed spawn turns off command-line timing for all later rounds and suppresses its
      // output, so partial samples are never printed.
      have_cli = timeOnce(cli, cli_ms) && timeOnce(cli_start, cli_start_ms);
    }
  }
  double h = median(hash_ms), v = median(verify_ms), d = median(direct_ms);

  std::printf("median of %d interleaved runs, 120000 iterations of PBKDF2-HMAC-SHA256\n", kRounds);
  std::printf("%-44s %9.2f ms\n", "fm::HashPassword", h);
  std::printf("%-44s %9.2f ms\n", "fm::VerifyPassword", v);
  std::printf("%-44s %9.2f ms\n", "PKCS5_PBKDF2_HMAC direct (reference)", d);
  std::printf("ratio HashPassword / reference:   %.3f\n", h / d);
  std::printf("ratio VerifyPassword / reference: %.3f\n", v / d);
  if (!have_cli) {
    std::printf("openssl kdf: program not available, skipped\n");
    return 0;
  }
  double c = median(cli_ms), cs = median(cli_start_ms);
  std::printf("%-44s %9.2f ms\n", "openssl kdf PBKDF2 iter:120000 (new process)", c);
  std::printf("%-44s %9.2f ms\n", "openssl kdf PBKDF2 iter:1 (start-up cost)", cs);
  // Subtracting start-up leaves the KDF cost alone: for example, 60 ms total minus 10 ms start-up
  // compares HashPassword with 50 ms.
  std::printf("ratio HashPassword / (openssl kdf - start-up): %.3f\n", h / (c - cs));
  return 0;
}

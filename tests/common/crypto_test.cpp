/*
 * Tests the token, hashing, password and encoding helpers, using fake random sources to expose
 * RandomToken's byte-to-character mapping and its failure path. HashPassword produces a four-field
 * text of tag, iteration count, salt and raw base64 key, and VerifyPassword parses that text
 * again, so the tests pin the exact layout and reject malformed variants. Base64 without padding,
 * HMAC-SHA256 in lower-case hex and ConstantTimeEqual are checked against known values and
 * near-miss inputs.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>

#include "common/fake_random.h"
#include "common/strings.h"
#include "common/time.h"

namespace fm {
namespace {

using testing::CountingRandom;
using testing::FailingRandom;

// True when every character of s is in kTokenAlphabet; an empty s also passes.
bool allInAlphabet(const std::string& s) {
  return s.find_first_not_of(kTokenAlphabet) == std::string::npos;
}

TEST(RandomToken, Lengths) {
  struct Case {
    int n;
    size_t want;
  } cases[] = {{0, 32}, {-5, 32}, {1, 1}, {12, 12}, {18, 18}, {40, 40}, {48, 48}, {1000, 1000}};
  for (const auto& c : cases) {
    auto tok = RandomToken(c.n);
    ASSERT_TRUE(tok.has_value()) << "n=" << c.n;
    EXPECT_EQ(tok->size(), c.want) << "n=" << c.n;
    EXPECT_TRUE(allInAlphabet(*tok)) << "n=" << c.n << " token=" << *tok;
  }
}

TEST(RandomToken, TwoDrawsDiffer) {
  auto a = RandomToken(40);
  auto b = RandomToken(40);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(RandomToken, EveryByteValueOnceGivesEveryCharacterFourTimes) {
  // 248 of the 256 byte values are accepted and map 4 to 1 onto the alphabet;
  // the 8 highest values are rejected rather than folded onto the first 8
  // characters.
  CountingRandom rng(0);
  // CountingRandom(0) feeds 0, 1, 2 and so on, so 248 characters use each accepted byte once. Byte
  // b goes to index b % 62, and 62 × 4 = 248.
  auto tok = RandomToken(248, rng);
  ASSERT_TRUE(tok.has_value());
  std::map<char, int> counts;
  for (char c : *tok) counts[c]++;
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) EXPECT_EQ(n, 4) << "character " << c;
  // Index order: byte 0 is 'a', byte 61 is '9', byte 62 wraps to 'a'.
  EXPECT_EQ(tok->substr(0, 3), "abc");
  EXPECT_EQ((*tok)[61], '9');
  EXPECT_EQ((*tok)[62], 'a');
}

TEST(RandomToken, RejectedBytesAreSkipped) {
  // Bytes 248..255 are discarded; the stream then wraps to 0, 1, ...
  CountingRandom rng(248);
  auto tok = RandomToken(3, rng);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(*tok, "abc");
}

TEST(RandomToken, SourceFailureIsReturned) {
  FailingRandom rng;
  auto tok = RandomToken(18, rng);
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().message(), "entropy source unavailable");

  // A failure after some bytes were already drawn fails the whole token.
  CountingRandom partial(0, 30);
  // Forty characters need at least forty accepted bytes, so a source that fails partway fails the
  // whole token instead of returning a shorter one.
  EXPECT_FALSE(RandomToken(40, partial).has_value());
}

TEST(RandomID, Form) {
  // Twelve lower-case letters or digits after the prefix and underscore make 4 + 12 = 16
  // characters.
  std::regex form("rul_[a-z0-9]{12}");
  for (int i = 0; i < 20; ++i) {
    std::string id = RandomID("rul");
    EXPECT_EQ(id.size(), 16u) << id;
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(RandomID, FallsBackToTimeWhenSourceFails) {
  FailingRandom rng;
  int64_t before = Now().UnixNano();
  std::string id = RandomID("evt", rng);
  int64_t after = Now().UnixNano();
  // With no random bytes the suffix is the current time in decimal nanoseconds, which must fall
  // between the two Now() readings taken around the call.
  ASSERT_TRUE(std::regex_match(id, std::regex("evt_[0-9]+"))) << id;
  auto ns = ParseInt64(id.substr(4));
  ASSERT_TRUE(ns.has_value());
  EXPECT_GE(*ns, before);
  EXPECT_LE(*ns, after);
}

TEST(HashToken, KnownDigests) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // These are the standard SHA-256 digests of the empty string and "abc", so HashToken yields a
  // plain lower-case hex SHA-256.
  for (const auto& c : cases) EXPECT_EQ(HashToken(c.in), c.want) << c.in;

  auto tok = RandomToken(32);
  ASSERT_TRUE(tok);
  std::string h = HashToken(*tok);
  EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]{64}"))) << h;
  // Hashing the same token twice gives the same digest.
  EXPECT_EQ(h, HashToken(*tok));
}

std::string hex(const std::string& bytes) { return HexLower(bytes); }

TEST(Pbkdf2, RFC7914Vectors) {
  // The arguments are password, salt, iteration count and key length in bytes; 64 bytes show as
  // 128 hex characters.
  EXPECT_EQ(hex(internal::pbkdf2SHA256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(hex(internal::pbkdf2SHA256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2, EdgeArguments) {
  std::string one = internal::pbkdf2SHA256("pw", "salt", 1, 32);
  // Iteration counts of 0 or below behave as 1.
  EXPECT_EQ(internal::pbkdf2SHA256("pw", "salt", 0, 32), one);
  EXPECT_EQ(internal::pbkdf2SHA256("pw", "salt", -3, 32), one);
  // A key length of zero yields an empty string.
  EXPECT_EQ(internal::pbkdf2SHA256("pw", "salt", 1, 0), "");
  // A shorter key is a prefix of the longer one; empty inputs are allowed.
  EXPECT_EQ(internal::pbkdf2SHA256("pw", "salt", 1, 7), one.substr(0, 7));
  EXPECT_EQ(internal::pbkdf2SHA256("", "", 2, 40).size(), 40u);
}

TEST(HashPassword, FormAndVerification) {
  auto h1 = HashPassword("correct horse");
  auto h2 = HashPassword("correct horse");
  ASSERT_TRUE(h1 && h2);
  // 14 for "pbkdf2_sha256$", 7 for "120000$", 18 for the salt, 1 for "$" and 43 for the key make
  // 83.
  EXPECT_EQ(h1->size(), 83u);
  EXPECT_TRUE(h1->starts_with("pbkdf2_sha256$120000$")) << *h1;
  auto parts = Split(*h1, "$");
  ASSERT_EQ(parts.size(), 4u);
  // The 18-character salt is drawn fresh from the token alphabet on each call, which is why h1 and
  // h2 differ.
  EXPECT_EQ(parts[2].size(), 18u);
  EXPECT_TRUE(allInAlphabet(parts[2]));
  // 32 key bytes in base64 without padding take 32 × 4 / 3 characters, rounded up to 43.
  EXPECT_EQ(parts[3].size(), 43u);
  EXPECT_NE(*h1, *h2);

  EXPECT_TRUE(VerifyPassword("correct horse", *h1));
  EXPECT_TRUE(VerifyPassword("correct horse", *h2));
  // An empty password, a trailing blank, a changed case or a missing last letter must each fail.
  for (const char* other : {"", "correct horse ", "Correct horse", "correct hors"}) {
    EXPECT_FALSE(VerifyPassword(other, *h1)) << other;
  }
}

TEST(HashPassword, SourceFailureIsReturned) {
  FailingRandom rng;
  auto h = HashPassword("pw", rng);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message(), "entropy source unavailable");
}

// A stored hash for "secret" with the given count, made the way HashPassword
// makes one.
std::string storedHash(const std::string& count, int64_t n,
                       const std::string& salt = "abcdefghijklmnopqr") {
  // The count text and the iteration number are passed separately so that a test can make them
  // disagree.
  return "pbkdf2_sha256$" + count + "$" + salt + "$" +
         Base64RawEncode(internal::pbkdf2SHA256("secret", salt, n, 32));
}

TEST(VerifyPassword, OtherIterationCountsAreHonoured) {
  EXPECT_TRUE(VerifyPassword("secret", storedHash("1000", 1000)));
  EXPECT_TRUE(VerifyPassword("secret", storedHash("1", 1)));
  // The count written in the stored text drives verification: a text stating 1001 against a key
  // made with 1000 iterations fails.
  EXPECT_FALSE(VerifyPassword("secret", storedHash("1001", 1000)));
  EXPECT_FALSE(VerifyPassword("Secret", storedHash("1000", 1000)));
  // The salt is used as its bytes, whatever they are.
  EXPECT_TRUE(VerifyPassword("secret", storedHash("5", 5, "")));
  EXPECT_TRUE(VerifyPassword("secret", storedHash("5", 5, "not a token!")));
  // A key of another length is compared at that length.
  std::string key16 = Base64RawEncode(internal::pbkdf2SHA256("secret", "s", 3, 16));
  EXPECT_TRUE(VerifyPassword("secret", "pbkdf2_sha256$3$s$" + key16));
}

TEST(VerifyPassword, MalformedHashesNeverMatch) {
  const std::string good = storedHash("1000", 1000);
  ASSERT_TRUE(VerifyPassword("secret", good));
  auto parts = Split(good, "$");
  const std::string& key = parts[3];
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"three fields", "pbkdf2_sha256$1000$" + key},
      {"five fields", good + "$x"},
      {"tag upper case", "PBKDF2_SHA256$1000$abcdefghijklmnopqr$" + key},
      {"other tag", "pbkdf2_sha1$1000$abcdefghijklmnopqr$" + key},
      {"count zero", storedHash("0", 1)},
      {"count negative", storedHash("-1", 1)},
      {"count letters", storedHash("abc", 1000)},
      {"count empty", storedHash("", 1000)},
      {"count with blank", storedHash(" 1000", 1000)},
      {"count beyond int", storedHash("99999999999999999999", 1000)},
      {"key padded", good + "="},
      {"key url alphabet", "pbkdf2_sha256$1$s$" + std::string("-_-_")},
      {"key bad character", "pbkdf2_sha256$1000$abcdefghijklmnopqr$" + key.substr(0, 42) + "*"},
      {"key with line feed", good.substr(0, good.size() - 2) + "\n" + good.substr(good.size() - 2)},
      {"key impossible length", good.substr(0, good.size() - 2)},
      {"key empty", "pbkdf2_sha256$1000$abcdefghijklmnopqr$"},
  };
  // Every variant must fail: a wrong field count, a wrong or upper-case tag, a count that is not a
  // positive decimal fitting the integer type, and keys that are padded, use the URL alphabet,
  // hold a stray byte or have an impossible length. Cutting two characters from 43 leaves 41, and
  // a length of 41 mod 4 = 1 is never raw base64.
  for (const auto& c : cases) {
    EXPECT_FALSE(VerifyPassword("secret", c.stored)) << c.name << ": " << c.stored;
  }
}

TEST(Base64Raw, RFC4648Vectors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {{"", ""},
               {"f", "Zg"},
               {"fo", "Zm8"},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg"},
               {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  // Each vector round-trips: encoding gives text without = padding, and decoding gives the bytes
  // back. The last input encodes to indices 62 and 63, the + and / characters.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawEncode(c.in), c.want) << c.in;
    auto back = Base64RawDecode(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
  // Rejected are padding, lengths of 1 or 5 (length mod 4 = 1), blanks, a trailing line feed and
  // the URL-safe - and _.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(Base64RawDecode(bad).has_value()) << bad;
  }
}

TEST(HMACSHA256, KnownValues) {
  EXPECT_EQ(HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and an empty message still yield a full 64-character digest.
  EXPECT_EQ(HMACSHA256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Binary message bytes are signed as they are.
  std::string msg("a\0b", 3);
  // The message length comes from the string, so bytes after a NUL are signed too.
  EXPECT_NE(HMACSHA256Hex("k", msg), HMACSHA256Hex("k", "a"));
}

TEST(VerifyHMACSHA256Hex, Cases) {
  const std::string key = "node-secret";
  const std::string msg = "1700000000\nnonce\n{\"x\":1}";
  const std::string sig = HMACSHA256Hex(key, msg);
  ASSERT_EQ(sig.size(), 64u);
  std::string flipped = sig;
  // Swaps the hex digit at index 10 for another valid digit, so only the value differs, not the
  // form.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string key;
    std::string sig;
    bool want;
  } cases[] = {
      {"exact", key, sig, true},
      {"empty", key, "", false},
      {"63 characters", key, sig.substr(0, 63), false},
      {"65 characters", key, sig + "0", false},
      {"upper case", key, ToUpper(sig), false},
      {"one character changed", key, flipped, false},
      {"other key", "other", sig, false},
  };
  for (const auto& c : cases) {
    // Only the exact lower-case 64-character text under the right key is expected to verify.
    EXPECT_EQ(VerifyHMACSHA256Hex(c.key, msg, c.sig), c.want) << c.name;
  }
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Unequal lengths compare unequal, even when one string is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  // An embedded NUL counts as a byte of the string.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0", 2), "a"));
}

}  // namespace
}  // namespace fm

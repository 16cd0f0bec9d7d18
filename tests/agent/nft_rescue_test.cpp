/*
 * Tests the nftables rescue routine against a fake runner that answers each command by the prefix
 * it was registered under. RescueFerryMeshTable checks a forward chain, then takes the tables inet
 * ferrymesh, ip ferrymesh and inet ferrymesh_guard in turn: it lists each one, copies the listing
 * to an optional writer, then flushes and deletes it. A table whose listing reports the
 * missing-file text is skipped. The tests check the exact transcript and the commands issued, and
 * that a failing command or writer ends the run with an error.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "agent/nft/rescue.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::Exit;
using testing::FakeRunner;
using testing::Ok;

// The text nft gives for something absent; with exit status 1 it makes the rescue print "nothing
// to clean up" instead of failing.
const char* kMissing = "Error: Could not process rule: No such file or directory";

// The forwarding table and the IPv4-only one an earlier version left (an
// upgrade that never applied): both go.
TEST(Rescue, OnlyForwardingTables) {
  FakeRunner fake;
  // This chain check fails with the missing text, yet no warning reaches the transcript, unlike
  // the "denied" failure in WarningAndFailures.
  fake.On("nft -a list chain", Exit(1, kMissing));
  fake.On("nft list table inet ferrymesh", Ok("table inet ferrymesh {\n}\n"));
  // The transcript still shows "}\n", so a newline is added when the listing lacks one.
  fake.On("nft list table ip ferrymesh", Ok("table ip ferrymesh {\n}"));  // no final newline
  fake.On("nft list table inet ferrymesh_guard", Exit(1, kMissing));
  FilterPrograms p(fake);
  std::ostringstream out;
  ASSERT_TRUE(RescueFerryMeshTable(&out, p));
  EXPECT_EQ(out.str(),
            "FerryMesh nftables rescue\n"
            "Listing current table inet ferrymesh before cleanup:\n"
            "table inet ferrymesh {\n}\n"
            "Flushing table inet ferrymesh...\n"
            "Deleting table inet ferrymesh...\n"
            "Listing current table ip ferrymesh before cleanup:\n"
            "table ip ferrymesh {\n}\n"
            "Flushing table ip ferrymesh...\n"
            "Deleting table ip ferrymesh...\n"
            "Listing current table inet ferrymesh_guard before cleanup:\n"
            "No table inet ferrymesh_guard found; nothing to clean up.\n"
            "FerryMesh nftables tables removed.\n");
  auto lines = fake.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "nft flush table ip ferrymesh"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "nft delete table inet ferrymesh"), lines.end());
  // The guard listing is the last command, so an absent table gets no flush or delete.
  EXPECT_EQ(lines.back(), "nft list table inet ferrymesh_guard");
  EXPECT_TRUE(RescueFerryMeshTable(nullptr, p));  // no writer: output discarded
}

TEST(Rescue, WarningAndFailures) {
  FakeRunner fake;
  // A chain check that fails for another reason is only a warning; the rescue still goes on to the
  // first flush.
  fake.On("nft -a list chain", Exit(1, "Error: denied"));
  fake.On("nft flush table inet ferrymesh", Exit(1, "Error: busy"));
  FilterPrograms p(fake);
  std::ostringstream out;
  auto s = RescueFerryMeshTable(&out, p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nft flush table inet ferrymesh failed: exit status 1: Error: busy");
  EXPECT_TRUE(out.str().starts_with(
      "FerryMesh nftables rescue\nForward compatibility cleanup warning: nft list chain ip filter "
      "FORWARD failed: exit status 1: Error: denied\n"));
  auto lines = fake.Lines();
  // After the first flush fails, nothing touches the guard table: the rescue stops at its first
  // failing step.
  for (const auto& l : lines) EXPECT_EQ(l.find("ferrymesh_guard"), std::string::npos) << l;

  FakeRunner broken;
  // Every listing fails here; the error names inet ferrymesh, so the first failed listing ends the
  // run.
  broken.On("nft list table", Exit(127, "nft: permission denied"));
  FilterPrograms q(broken);
  auto e = RescueFerryMeshTable(nullptr, q);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "nft list table inet ferrymesh failed: exit status 127: nft: permission denied");
}

TEST(Rescue, FailedListingWriteEndsTheRescue) {
  FakeRunner fake;
  fake.On("nft list table", Ok("table ip ferrymesh {\n}\n"));
  FilterPrograms p(fake);
  // A writer that accepts nothing (like a closed pipe).
  struct FailingBuf : std::streambuf {
    // Returning eof from overflow sets badbit on the stream once the listing is written.
    int overflow(int) override { return traits_type::eof(); }
  } buf;
  std::ostream out(&buf);
  auto s = RescueFerryMeshTable(&out, p);
  ASSERT_FALSE(s);
  auto lines = fake.Lines();
  // No flush is issued, so a failed write ends the run before any table is changed.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("nft flush")) << l;
}

}  // namespace
}  // namespace fm::nft

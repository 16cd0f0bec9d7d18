// Expected findings for the diagnosis tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/records.h"

namespace fm::panel {

// One expected finding, compared with the Finding at the same position.
struct Want {
  std::string severity;
  std::string code;
  std::string title;
  std::string detail;
  std::optional<Time> created_at;  // checked only when given
};

inline void expectFindings(const std::vector<Finding>& got, const std::vector<Want>& want,
                           const std::string& name) {
  // Sizes first: on mismatch the ASSERT returns from this helper only, so the indexed loop never
  // runs past got while the calling test continues.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].severity, want[i].severity) << name << " #" << i;
    EXPECT_EQ(got[i].code, want[i].code) << name << " #" << i;
    EXPECT_EQ(got[i].title, want[i].title) << name << " #" << i;
    EXPECT_EQ(got[i].detail, want[i].detail) << name << " #" << i;
    if (want[i].created_at) {
      EXPECT_EQ(got[i].created_at, *want[i].created_at) << name << " #" << i;
    }
  }
}

}  // namespace fm::panel

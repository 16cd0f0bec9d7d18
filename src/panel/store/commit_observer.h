// What the store tells about its commits, for whoever measures them (the
// panel wires its metrics here): the store itself knows no metrics.
#pragma once

#include "common/time.h"

namespace fm::panel {

class CommitObserver {
 public:
  // One commit (or refused transaction) took this long; called under the
  // store lock, so it must be quick and must not call the store.
  virtual void Committed(Duration took) = 0;

 protected:
  ~CommitObserver() = default;
};

}  // namespace fm::panel

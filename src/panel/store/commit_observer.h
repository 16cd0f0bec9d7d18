// What the store tells about its commits, for whoever measures them (the
// panel wires its metrics here): the store itself knows no metrics.
#pragma once

#include "common/time.h"

namespace fm::panel {

class ChangeSet;

class CommitObserver {
 public:
  // One commit (or refused transaction) took this long; called under the
  // store lock, so it must be quick and must not call the store.
  virtual void Committed(Duration took) = 0;

 protected:
  ~CommitObserver() = default;
};

// A view derived from the document and kept in step with it (the
// dashboard's counts and findings): told of the rows of every change the
// document takes, after its commit (or when the rows are kept for a later
// one). Called under the store lock, so it may read the document through
// the store's ...Locked accessors but must not take the lock.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void Changed(const ChangeSet& rows) = 0;
};

}  // namespace fm::panel

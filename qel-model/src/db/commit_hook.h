// A step that joins the commit of every transaction its thread ends while it
// is installed: it runs inside the transaction, just before COMMIT, so that
// what it writes commits with the work or not at all. A failing step rolls
// the transaction back and becomes the commit's error.
//
// Installed for the length of one unit of work on one thread (operations
// run their transactions on the calling thread); not shared across threads.
#pragma once

#include "db/query_result.h"

namespace qel::db {

class Executor;

class CommitHook {
 public:
  virtual ~CommitHook() = default;
  virtual DbResult<void> before_commit(Executor& tx) = 0;

  // The hook installed on this thread, or nullptr.
  static CommitHook* current();

  // Installs `hook` on this thread until destroyed, restoring the one before.
  class Installed {
   public:
    explicit Installed(CommitHook& hook);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    CommitHook* previous_;
  };
};

}  // namespace qel::db

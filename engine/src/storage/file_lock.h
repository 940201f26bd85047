#pragma once

// Cross-process byte-range locks on the index file, keeping one writer at a
// time. Every open handle holds a read lock on the shared range; a writer
// holds the reserved byte from its first write to the end of its commit; it
// raises that to exclusive only around the header rewrite, first taking the
// pending byte so that new openers wait, then waiting (within the writer's
// wait budget) until no other process holds the shared range. The locks are
// advisory and fall inside the header; they say nothing about its bytes.
//
// Two writing processes could wait for each other: one's commit holds the
// write lock while it waits for the other to close the file, and the other
// waits for that write lock. Neither would move until one ran out of time.
// The second sees it from the locks instead: it holds the shared range
// itself, so a process that holds the pending byte (and with it the write
// lock) waits for it among others, and its own wait cannot end while it
// keeps the file open. It fails at once, saying so.
//
// The locks are open-file-description locks (file_io.h): they belong to the
// description the file was opened with, not to the process, so a library
// that opens and closes the file (a copy taken for a backup) leaves them
// alone. Handles of one process share one description through their
// IndexFile (two descriptions of one process would block each other as two
// processes do): the first handle takes the shared lock and the last one
// releases the file; between them one in-process writer token makes a
// second writer wait as a second process would, so two writers never
// allocate and write blocks at once. The open indexes of one file in a
// process share a single writer, so there the token has one holder; it keeps
// apart writers made beside that one, as the engine's tests make to stand for
// other processes' writers.

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "storage/duration.h"
#include "storage/file_io.h"
#include "storage/index_file.h"
#include "storage/wait_budget.h"

namespace kest::storage {

inline constexpr uint64_t kPendingByte = 49;
inline constexpr uint64_t kReservedByte = 50;
inline constexpr uint64_t kSharedFirst = 51;
inline constexpr uint64_t kSharedLength = 510;

// How the Io error of a write refused because another process's commit waits
// for this one begins.
inline constexpr std::string_view kWaitedOnByCommit =
    "another process waits for this one to close the index file";

enum class LockState : uint8_t {
  Unlocked = 0,
  Shared = 1,     // read lock on the shared range
  Reserved = 2,   // plus the reserved byte (write) and the writer token
  Pending = 3,    // plus the pending byte (write)
  Exclusive = 4,  // shared range held for writing too
};

class FileLock {
 public:
  // Borrows both; starts Unlocked.
  FileLock(IndexFile& file, FileIo& io) : file_(file), io_(io) {}
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  LockState state() const noexcept { return state_; }

  // Unlocked -> Shared. Waits while another process holds the pending byte
  // (it is finishing a commit). Io on failure, state unchanged.
  Result<void> lock_shared();
  // Shared -> Reserved: the in-process writer token, then the reserved byte,
  // retried with sleeps of 1, 2, 4, ... up to 100 ms while the budget lasts;
  // then WriterLocked. Io kWaitedOnByCommit at once, on any try, when
  // another process holds the pending byte for writing: only the holder of
  // the reserved byte takes it, and its commit waits for this process to
  // close the file. Io for any other lock failure. A spent budget tries
  // once.
  Result<void> lock_reserved(WaitBudget& budget);
  // Reserved or Pending -> Exclusive, through Pending, waiting until no
  // other process holds the shared range, with the same retries as
  // lock_reserved. False when another process still holds it (or the
  // pending byte) when the budget runs out: the state is then Reserved. Io
  // for any other lock failure (the state is left at Pending when the second
  // step fails).
  Result<bool> lock_exclusive(WaitBudget& budget);
  // Reserved, Pending or Exclusive -> Shared, giving up the reserved byte and
  // the writer token. Io on failure, state unchanged.
  Result<void> downgrade_to_shared();
  // Pending or Exclusive -> Reserved: after a failed commit, new openers must
  // not keep waiting on a writer that is not finishing anything.
  Result<void> step_back_to_reserved();
  // Gives everything up (errors ignored). The process's locks are released
  // only when no other handle of this process still holds the file.
  void release();

 private:
  // REQUIRES: file_.lock_mu_ held.
  void release_token_locked();
  // One try at the reserved byte; Io kWaitedOnByCommit when its holder's
  // commit waits for this process.
  Result<void> try_reserved();

  IndexFile& file_;
  FileIo& io_;
  LockState state_ = LockState::Unlocked;
};

}  // namespace kest::storage

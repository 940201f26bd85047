#pragma once

// The facade of one open index file: every index operation of the Python
// module enters the engine here.
//
// State and locks, in the only order any path takes them:
//   1. gate_    the transaction gate; released before any other lock is
//               requested.
//   2. core_->mu  the turns at the writer that every handle of this file in
//               this process shares (write_turns.h). Writes hold their turn
//               for their whole work; searches never take one (the commit
//               counter is the handle's own, and atomic).
//   3. refresh_ mutex held while a reader snapshot is built, so that one
//               thread builds it and the others wait for it.
//   4. schema_  or reader_ (reader-writer locks, never both at once, never
//               while requesting core_->mu or refresh_). schema_ guards the
//               reference to the schema snapshot; reader_ guards the reader
//               snapshot and its tag.
//   settings_mu_ guards this handle's settings; held only to copy or set
//               them, never while requesting another lock.
//
// Handles of one file in one process share its writer but read their own
// snapshots: a handle reads the state it first read until it writes (or
// runs a maintenance call) itself, whatever other handles commit.
//
// Threads and the Python interpreter lock. Every operation runs to
// completion on the calling thread, takes its arguments as engine values
// (JSON values, strings), returns engine values, and never touches a Python
// object, calls back into its caller or needs the interpreter lock. So the
// Python layer converts the arguments, releases the interpreter lock for
// the whole facade call, and converts the result after taking it back.
// That is what it must do: a call may wait without a time limit at the
// transaction gate and for its turn behind another thread's write, and up
// to the write timeout in all for other processes (for the write lock, and
// at a commit for them to close the file); with the interpreter lock held
// the other Python threads, including the one that would end the wait,
// could not run. Any number of threads may call into one Index at once.
//
// Objects handed out (schema snapshots, reader snapshots) are immutable and
// shared; they stay valid after the Index is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "analysis/analyzer.h"
#include "analysis/config.h"
#include "core/json.h"
#include "core/result.h"
#include "deletion/deletion_map.h"
#include "index/reader_snapshot.h"
#include "index/transaction_gate.h"
#include "index/writer_core.h"
#include "mapping/mapping.h"
#include "exec/search_expression.h"
#include "exec/search_results.h"
#include "storage/duration.h"
#include "storage/file_io.h"
#include "storage/index_file.h"
#include "storage/single_file_directory.h"
#include "writer/index_writer.h"

namespace kest::index {

class Transaction;

// The read side, under the reader lock.
struct ReaderState {
  // Absent until the first read builds one.
  std::shared_ptr<const ReaderSnapshot> snapshot;
  // The commit counter the snapshot was built for (it holds that commit or
  // a later one).
  uint64_t tag = 0;
};

class Index {
 public:
  // A new index file at `path` (it must not exist) from a mapping body
  // (mapping_json.h) with optional "settings" -> "analysis". Errors: the
  // mapping's (InvalidQuery); InvalidQuery "invalid analysis settings: {}";
  // the registry builder's message as InvalidQuery; InvalidQuery "field
  // "{}": "{}": {}" for an analyzer no registry entry has (no file is made);
  // the Io error of creating the file. A failure after the file was made
  // removes it again.
  static Result<std::unique_ptr<Index>> create_from_json(const std::string& path,
                                                         const json::Value& body);
  static Result<std::unique_ptr<Index>> create_with_settings(
      const std::string& path, mapping::Mapping mapping,
      std::optional<analysis::AnalysisConfig> settings);
  // An index with the empty dynamic mapping (plus _id) and no settings.
  static Result<std::unique_ptr<Index>> create(const std::string& path);
  // An existing index file. Io for a missing file; IndexCorrupted for a
  // damaged header, commit, user metadata or analysis settings.
  static Result<std::unique_ptr<Index>> open(const std::string& path);
  // Whether open found the last commit's metadata damaged and loaded the
  // previous commit instead (the last commit is lost); false after create.
  bool opened_previous_commit() const noexcept { return opened_previous_commit_; }

  // For a child forked after this handle was made (which must neither use
  // nor destroy it: its locks are the parent's and its mutexes may be held
  // by threads the child does not have): a new handle of the same file, even
  // when it was renamed or removed since, with this handle's memory budget
  // and write timeout. Errors: Io when the child no
  // longer has the file's descriptor; then open's.
  Result<std::unique_ptr<Index>> open_again_in_child() const;

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  // The current schema snapshot: the mapping of the last commit this handle
  // made or saw. Never null.
  std::shared_ptr<const mapping::Mapping> schema() const;

  // ---- Writes. Each passes the transaction gate (TransactionActive on the
  // thread that holds the active transaction), works under the writer
  // mutex, and commits before it returns when it changed something.
  //
  // Once a write of this handle has met damage in the file (IndexCorrupted,
  // from the write itself or from the merge or vector compaction after its
  // commit, which the commit outlives), every later write of the handle
  // (add, bulk, delete_by_id, update, delete_by_query, a transaction's
  // commit, force_merge) fails with that first error before it changes
  // anything: left to go on, a writer that cannot merge adds an unmerged
  // segment a write, and one that misread the file stores its misreading.
  // The handle stays so until it is dropped; a handle opened afterwards
  // writes until it meets the damage itself. Another handle's knowledge
  // never refuses this one's writes. Reads go on as before.

  // One document. A refused document or a failed commit (another writer
  // holding the lock past the write timeout, say) leaves nothing of it in
  // the writer: the call can be retried as it is. Documents a transaction
  // handed over stay the transaction's.
  Result<void> add(const json::Value& document);
  // Documents in order, one commit for all. The first refused document i
  // ends the call with InvalidQuery "bulk item {i}: {error display}" and no
  // commit; a failure of the write itself (the write lock, I/O, a damaged
  // vector chain) keeps its own error, as add's does. Either way, as with a
  // failed commit, nothing of the call stays in the writer. Success:
  // {"took": milliseconds, "count": number of documents}. Each document is
  // freed once the writer has taken it in, so the call takes them over.
  Result<json::Value> bulk(std::vector<json::Value> documents);

  // delete_by_id, update and delete_by_query take the write lock first and
  // find their documents in the file's latest commit, which may be newer
  // than the snapshot this handle reads (another handle of this process
  // wrote since). The lock is given back when they change nothing or fail; a
  // failure (a refused new version, a commit that timed out) leaves no mark
  // and no document of the call in the writer.

  // Deletes the first live document whose _id is `id`, with its nested
  // children. False (and no commit) when no document has that id.
  Result<bool> delete_by_id(std::string_view id);
  // Replaces the first live document whose _id is `id` by its stored source
  // with the members of `partial` set (shallowly, in place or appended) and
  // "_id" set to `id`. False (and no commit) when no document has that id or
  // its source does not read. The new version is buffered before the old one
  // is marked deleted; a refused new version or a failed commit leaves the
  // old one in place and nothing of the update in the writer.
  Result<bool> update(std::string_view id, const json::Value& partial);

  // Deletes every live document the query matches, each with its nested
  // children, and returns the number of matching root documents; 0 (and no
  // commit) when nothing matches. The query is the JSON query language; its
  // parse and search errors come back unchanged before anything changes.
  Result<uint64_t> delete_by_query(const json::Value& query);

  // ---- Transactions: Transaction (transaction.h) runs a whole transaction
  // on this handle's gate and hands its documents over in one write that is
  // taken back whole on failure.

  // ---- Merging (no gate).

  // Merges the file's latest committed segments (the shared writer's), the
  // first ones in container order at most ten at a time, until at most
  // `max_segments` remain; each merge commits by itself. Buffered documents
  // are not flushed. The first failing merge ends it with its error (the
  // merges before it stay committed). The write lock is left as it was
  // found, and this handle then reads the file's latest commit.
  Result<void> force_merge(uint64_t max_segments);

  // ---- Settings of this handle (not persisted; no gate; other handles of
  // the file keep theirs).

  // Buffered source bytes at which the writer flushes a segment; 0 flushes
  // every document.
  void set_memory_budget(uint64_t bytes);
  // How long one write call may wait for other processes in all (for the
  // write lock, for them to close the file at its commits, and queued behind
  // a write of this process that waits for them); see write_turns.h.
  void set_write_timeout(storage::Duration timeout);
  // Documents (nested children included) in the writer's segment builder.
  uint32_t buffered_doc_count();

  // ---- Reads. They do not pass the gate and see committed documents only.

  // The reader snapshot for this handle's last commit, rebuilt when the
  // commit counter moved since the last one (or none exists yet). The
  // rebuilt snapshot shows the file's current commit, other processes'
  // included. Errors of reading the commit, a segment or the metadata.
  Result<std::shared_ptr<const ReaderSnapshot>> reader_snapshot();
  // The stored source of the first live document whose _id is `id`, exactly
  // as it was added; none when no document has that id.
  Result<std::optional<json::Value>> get(std::string_view id);
  // {"mappings": ...} from the schema snapshot, then "settings": {"analysis"}
  // when the index has analysis settings. Fields the writer added since the
  // last commit are not shown.
  json::Value mapping_json() const;

  // A search request as the caller wrote it (consumed), with default_size
  // for an absent or null "size": parsed by SearchExpression::from_json,
  // whose errors come back unchanged, and run as the parsed form below.
  Result<exec::results::SearchResults> search(json::Value request, uint64_t default_size);
  // A request parsed by the caller (consumed), run as the one above runs
  // it once parsed: callers that read a simple request straight into its
  // parsed form skip building and walking its JSON.
  Result<exec::results::SearchResults> search(exec::SearchExpression&& request);
  // A parsed search request run on the snapshot of this handle's last commit
  // (see reader_snapshot). The results keep that snapshot's store alive and
  // give each hit the request's hit output.
  Result<exec::results::SearchResults> search(const exec::SearchExpression& request);
  // The number of live documents the query matches.
  Result<uint64_t> count(const json::Value& query);

  // ---- Test-only hooks.
  // create_from_json with the container's file calls going through `io`.
  static Result<std::unique_ptr<Index>> test_create_with_io(const std::string& path,
                                                            const json::Value& body,
                                                            storage::FileIo& io);
  uint64_t test_commit_counter();
  // Whether this process's writer of the file holds the write lock.
  bool test_holds_write_lock();
  // Whether two handles share one writer.
  bool test_shares_writer_with(const Index& other) const { return core_ == other.core_; }
  std::optional<KestError> test_maintenance_error();
  // The writer's vector count of a dense_vector field and how many of those
  // are tombstoned; none for a field that is not one.
  std::optional<std::pair<uint64_t, uint64_t>> test_vector_counts(std::string_view field);
  // Called by every refresh that finds its snapshot behind, before it waits
  // for another refresh or builds one; set it
  // before any other thread uses the index.
  void test_set_before_refresh(std::function<void()> hook);
  // The installed reader snapshot as it is, without a refresh.
  std::shared_ptr<const ReaderSnapshot> test_installed_snapshot();

 private:
  static Result<std::unique_ptr<Index>> create_from_json_on(const std::string& path,
                                                            const json::Value& body,
                                                            storage::FileIo& io);
  static Result<std::unique_ptr<Index>> create_on(const std::string& path,
                                                  mapping::Mapping mapping,
                                                  std::optional<analysis::AnalysisConfig> settings,
                                                  storage::FileIo& io);
  // open's steps once the file is open: its persisted state read, the
  // writer of another live handle of the file shared or a new one made.
  static Result<std::unique_ptr<Index>> open_directory(
      std::unique_ptr<storage::SingleFileDirectory> dir);
  Index(std::shared_ptr<storage::IndexFile> file, mapping::Mapping mapping,
        std::optional<analysis::AnalysisConfig> settings, std::shared_ptr<WriterCore> core,
        uint64_t commit_counter);

  // Runs `work` on the shared writer in a turn of this call's own, with this
  // handle's memory budget, and with its write timeout as the limit of the
  // call's waits for other processes; the turn's errors come back unchanged.
  // Refuses with the damage this handle's writes met, if any, and notes the
  // damage `work` meets.
  template <typename Work>
  std::invoke_result_t<Work, writer::IndexWriter&> with_writer(Work&& work);
  // The first damage a write of this handle met.
  std::optional<KestError> damage_met() const;
  // Keeps `error` as the damage met, when it is damage and none was kept.
  void note_damage(const KestError& error);
  uint64_t memory_budget() const;
  storage::Duration write_timeout() const;
  // The writer's commit, this handle's counter and schema snapshot.
  // REQUIRES: core_->mu held.
  Result<void> commit_inner(writer::IndexWriter& writer);
  // After this handle's commit or merge: its commit counter rises, so that
  // its next read refreshes to the latest commit, and the commit open read
  // (which pins that commit's segments) goes.
  void read_own_commits();
  template <typename Write>
  Result<void> write_and_commit(writer::IndexWriter& writer, bool marks_deletions, Write&& write);
  // The snapshot for this handle's commit `target`: the installed one when
  // it was built for it, else a fresh one of the file's current commit
  // (installed unless a newer one was installed meanwhile, which is then
  // answered instead).
  Result<std::shared_ptr<const ReaderSnapshot>> refresh_reader_to(uint64_t target);
  // A snapshot of the file's current commit; publishes the commit's mapping
  // as the schema snapshot. Reuses what it can of `previous`.
  Result<std::shared_ptr<const ReaderSnapshot>> build_snapshot(const ReaderSnapshot* previous);
  // Installs `built` for commit `target` unless the installed snapshot was
  // built for this commit or a later one (a snapshot is never replaced by an
  // older one); answers the snapshot installed afterwards.
  std::shared_ptr<const ReaderSnapshot> install_snapshot(
      std::shared_ptr<const ReaderSnapshot> built, uint64_t target);
  uint64_t current_counter();
  // The snapshot of the file's latest commit, in which delete, update and
  // delete_by_query find their documents: a handle's installed snapshot may
  // be older than commits other handles or processes made since.
  // REQUIRES: core_->mu and the write lock held.
  Result<std::shared_ptr<const ReaderSnapshot>> latest_snapshot_locked();
  // The first live document with that _id in the file's latest commit.
  // REQUIRES: as latest_snapshot_locked.
  Result<std::optional<std::pair<std::shared_ptr<const ReaderSnapshot>, DocAddress>>> locate_id(
      std::string_view id);
  void publish_schema(std::shared_ptr<const mapping::Mapping> mapping);

  const std::shared_ptr<storage::IndexFile> file_;
  bool opened_previous_commit_ = false;  // set by open only
  // Fixed for the life of the handle. The registry is the writer's, shared
  // with every reader snapshot rather than rebuilt from the same settings.
  const std::optional<analysis::AnalysisConfig> analysis_;
  const std::shared_ptr<const analysis::AnalyzerRegistry> analyzers_;

  friend class Transaction;

  TransactionGate gate_;

  const std::shared_ptr<WriterCore> core_;
  // This handle's commits; only grows. Changed under core_->mu but read
  // without it: a search needs the last finished commit, not to wait out one
  // in progress.
  std::atomic<uint64_t> commit_counter_ = 0;
  // This handle's settings, handed to the shared writer by every write. Not
  // under the writer's turns: setting them never waits for a write.
  mutable std::mutex settings_mu_;
  uint64_t memory_budget_ = writer::kDefaultMemoryBudget;            // guarded by settings_mu_
  storage::Duration write_timeout_ = storage::kDefaultWriteTimeout;  // guarded by settings_mu_

  mutable std::shared_mutex schema_mu_;
  std::shared_ptr<const mapping::Mapping> schema_;  // guarded by schema_mu_

  // Held while a reader snapshot is built, so refreshes run one at a time.
  std::mutex refresh_mu_;
  mutable std::shared_mutex reader_mu_;
  ReaderState reader_state_;  // guarded by reader_mu_

  // The commit open read, kept for the first snapshot so that it need not
  // read and parse the same metadata again; taken by the first build, and
  // dropped by a commit of this handle (it pins the commit's segments).
  std::mutex opened_mu_;
  std::unique_ptr<storage::SingleFileDirectory> opened_view_;  // guarded by opened_mu_
  deletion::DeletionMap opened_deletions_;                     // guarded by opened_mu_

  std::function<void()> test_before_refresh_;

  // Held only to read or set damage_, never while requesting another lock.
  mutable std::mutex damage_mu_;
  std::optional<KestError> damage_;  // guarded by damage_mu_
};

template <typename Work>
std::invoke_result_t<Work, writer::IndexWriter&> Index::with_writer(Work&& work) {
  if (std::optional<KestError> damage = damage_met()) return *std::move(damage);
  WriteWaits waits(core_->mu, write_timeout());
  KEST_TRY(core_->mu.lock_for_write(waits));
  std::lock_guard turn(core_->mu, std::adopt_lock);
  // Again in the turn: a write of another thread on this handle may have
  // met the damage while this one waited for it.
  if (std::optional<KestError> damage = damage_met()) return *std::move(damage);
  writer::IndexWriter& writer = *core_->writer;
  writer.set_memory_budget(memory_budget());
  writer.set_wait_budget(&waits);
  // Taken off before the turn goes: the budget lives on this frame.
  struct Unset {
    writer::IndexWriter& writer;
    ~Unset() { writer.set_wait_budget(nullptr); }
  } unset{writer};
  std::invoke_result_t<Work, writer::IndexWriter&> outcome = std::forward<Work>(work)(writer);
  if (!outcome) note_damage(outcome.error());
  return outcome;
}

}  // namespace kest::index

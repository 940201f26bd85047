#include "index/index.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/out_of_memory.h"
#include "index/analysis_check.h"
#include "mapping/mapping_json.h"
#include "merge/writer_merge.h"
#include "exec/execute.h"
#include "storage/single_file_directory.h"
#include "writer/user_metadata.h"

namespace kest::index {
namespace {

// Removes a file this call created when the call fails before handing out
// the index, so no half-made index (one without its first commit, which
// would open with an empty mapping) stays behind.
class CreatedFileGuard {
 public:
  explicit CreatedFileGuard(const std::string& path)
      : path_(path), existed_(::access(path.c_str(), F_OK) == 0) {}
  ~CreatedFileGuard() {
    if (armed_) ::unlink(path_.c_str());
  }
  CreatedFileGuard(const CreatedFileGuard&) = delete;
  CreatedFileGuard& operator=(const CreatedFileGuard&) = delete;
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

  // Whether a failed container create left a file of its own: the exclusive
  // create refuses an existing path (EEXIST), so a file that is there now,
  // was not before and failed otherwise is the container's own.
  bool made_by_failed_create(const KestError& error) const {
    const bool refused_existing = error.kind() == ErrorKind::Io && error.os_error() == EEXIST;
    return !existed_ && !refused_existing && ::access(path_.c_str(), F_OK) == 0;
  }

 private:
  const std::string& path_;
  const bool existed_;
  bool armed_ = false;
};

// The stored document with the partial document's members set shallowly (a
// key it has keeps its place, a new key is appended) and "_id" set to the id
// it was found by, so a generated id survives the update.
json::Value merge_partial(json::Value stored, const json::Value& partial, std::string_view id) {
  json::Object* target = stored.if_object();
  if (target == nullptr) return stored;
  if (const json::Object* members = partial.if_object()) {
    for (const auto& member : *members) (*target)[member.key()] = member.value();
  }
  (*target)[mapping::kIdField] = json::String(id.data(), id.size());
  return stored;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Index::Index(std::shared_ptr<storage::IndexFile> file, mapping::Mapping mapping,
             std::optional<analysis::AnalysisConfig> settings, std::shared_ptr<WriterCore> core,
             uint64_t commit_counter)
    : file_(std::move(file)),
      analysis_(std::move(settings)),
      analyzers_(core->writer->registry()),
      core_(std::move(core)),
      commit_counter_(commit_counter),
      schema_(std::make_shared<const mapping::Mapping>(std::move(mapping))) {}

Index::~Index() = default;

// ---------------------------------------------------------------------------
// Create and open

Result<std::unique_ptr<Index>> Index::create_from_json(const std::string& path,
                                                       const json::Value& body) {
  return create_from_json_on(path, body, storage::posix_file_io());
}

Result<std::unique_ptr<Index>> Index::test_create_with_io(const std::string& path,
                                                          const json::Value& body,
                                                          storage::FileIo& io) {
  return create_from_json_on(path, body, io);
}

Result<std::unique_ptr<Index>> Index::create_from_json_on(const std::string& path,
                                                          const json::Value& body,
                                                          storage::FileIo& io) {
  KEST_ASSIGN_OR_RETURN(mapping::Mapping mapping, mapping::from_json(body));
  std::optional<analysis::AnalysisConfig> settings;
  if (std::optional<json::Value> analysis = writer::analysis_of(body)) {
    auto parsed = analysis::AnalysisConfig::from_json(*analysis);
    if (!parsed) return KestError::invalid_query("invalid analysis settings: " + parsed.message());
    settings = std::move(parsed).value();
  }
  return create_on(path, std::move(mapping), std::move(settings), io);
}

Result<std::unique_ptr<Index>> Index::create(const std::string& path) {
  return create_with_settings(path, mapping::MappingBuilder{}.build(), std::nullopt);
}

Result<std::unique_ptr<Index>> Index::create_with_settings(
    const std::string& path, mapping::Mapping mapping,
    std::optional<analysis::AnalysisConfig> settings) {
  return create_on(path, std::move(mapping), std::move(settings), storage::posix_file_io());
}

Result<std::unique_ptr<Index>> Index::create_on(const std::string& path, mapping::Mapping mapping,
                                                std::optional<analysis::AnalysisConfig> settings,
                                                storage::FileIo& io) {
  // Everything that can refuse the request runs before the file exists.
  // Only here are deep names refused: a stored mapping holding one, which
  // earlier versions wrote, still opens.
  KEST_TRY(mapping::refuse_deep_names(mapping));
  KEST_TRY(mapping.validate());
  KEST_TRY(mapping.ensure_id_field());
  analysis::AnalyzerRegistry registry;
  if (settings) {
    auto built = settings->build_registry(analysis::SettingsSource::New);
    if (!built) return KestError::invalid_query(built.message());
    registry = std::move(built).value();
  }
  if (std::optional<std::string> unknown = unknown_analyzer(mapping, registry)) {
    return KestError::invalid_query(std::move(*unknown));
  }

  CreatedFileGuard guard(path);
  auto created = storage::SingleFileDirectory::create(path, io);
  if (!created) {
    if (guard.made_by_failed_create(created.error())) guard.arm();
    return std::move(created).error();
  }
  guard.arm();
  std::unique_ptr<storage::SingleFileDirectory> dir = std::move(created).value();
  std::shared_ptr<storage::IndexFile> file = dir->file();
  auto writer = std::make_unique<writer::IndexWriter>(
      std::move(dir), mapping,
      std::make_shared<const analysis::AnalyzerRegistry>(std::move(registry)));
  if (settings) writer->set_analysis_json(settings->to_json());
  // The first commit stores the mapping; without it the file would open as
  // an index with the empty dynamic mapping.
  if (Result<void> committed = writer->commit(); !committed) {
    writer.reset();  // closes the file and gives up its locks before the unlink
    file.reset();
    return std::move(committed).error();
  }
  guard.disarm();
  writer->set_merge_step(merge::merge_after_commit);
  // A new file: no other handle of this process can have a writer of it.
  KEST_ASSIGN_OR_RETURN(
      std::shared_ptr<WriterCore> core,
      share_writer_core(file, [&]() -> Result<std::unique_ptr<writer::IndexWriter>> {
        return std::move(writer);
      }));
  return std::unique_ptr<Index>(
      new Index(std::move(file), std::move(mapping), std::move(settings), std::move(core), 0));
}

Result<std::unique_ptr<Index>> Index::open(const std::string& path) {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<storage::SingleFileDirectory> dir,
                        storage::SingleFileDirectory::open(path));
  return open_directory(std::move(dir));
}

Result<std::unique_ptr<Index>> Index::open_directory(
    std::unique_ptr<storage::SingleFileDirectory> dir) {
  KEST_ASSIGN_OR_RETURN(writer::UserMetadata persisted, writer::committed_user_metadata(*dir));
  KEST_TRY(persisted.mapping.ensure_id_field());
  KEST_ASSIGN_OR_RETURN(std::optional<PersistedAnalysis> analysis,
                        persisted_analysis(persisted.analysis));
  analysis::AnalyzerRegistry registry = analysis ? std::move(analysis->registry)
                                                 : analysis::AnalyzerRegistry();
  if (std::optional<std::string> unknown = unknown_analyzer(persisted.mapping, registry)) {
    return KestError::corrupted(
        "the persisted mapping names an analyzer the persisted settings do not declare: " +
        *unknown);
  }

  std::unique_ptr<storage::SingleFileDirectory> opened_view = dir->view_of_committed();
  deletion::DeletionMap opened_deletions = persisted.deletions;
  std::shared_ptr<storage::IndexFile> file = dir->file();
  const uint64_t generation = dir->generation();
  const bool fell_back = dir->fell_back_at_open();
  std::optional<analysis::AnalysisConfig> settings;
  if (analysis) settings = analysis->config;
  // The writer of another live handle of this file, when there is one. No
  // other process has committed since it loaded its state: a commit waits
  // until every other process has closed the file, and this one kept it
  // open.
  KEST_ASSIGN_OR_RETURN(
      std::shared_ptr<WriterCore> core,
      share_writer_core(file, [&]() -> Result<std::unique_ptr<writer::IndexWriter>> {
        auto writer = std::make_unique<writer::IndexWriter>(
            std::move(dir), persisted.mapping,
            std::make_shared<const analysis::AnalyzerRegistry>(std::move(registry)));
        if (analysis) writer->set_analysis_json(analysis->config.to_json());
        writer->load_deletions(std::move(persisted.deletions));
        KEST_TRY(writer->load_vector_indexes());
        writer->set_merge_step(merge::merge_after_commit);
        return writer;
      }));
  std::unique_ptr<Index> index(new Index(std::move(file), std::move(persisted.mapping),
                                         std::move(settings), std::move(core), generation));
  index->opened_previous_commit_ = fell_back;
  index->opened_view_ = std::move(opened_view);
  index->opened_deletions_ = std::move(opened_deletions);
  return index;
}

Result<std::unique_ptr<Index>> Index::open_again_in_child() const {
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<storage::SingleFileDirectory> dir,
                        storage::SingleFileDirectory::open_in_child(*file_));
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<Index> opened, open_directory(std::move(dir)));
  // Read without settings_mu_, which a thread that did not survive the fork
  // may hold; this child's calling thread is the only one that sets them here.
  opened->memory_budget_ = memory_budget_;
  opened->write_timeout_ = write_timeout_;
  return opened;
}

std::shared_ptr<const mapping::Mapping> Index::schema() const {
  std::shared_lock lock(schema_mu_);
  return schema_;
}

void Index::publish_schema(std::shared_ptr<const mapping::Mapping> mapping) {
  std::unique_lock lock(schema_mu_);
  schema_ = std::move(mapping);
}

// ---------------------------------------------------------------------------
// Writes

uint64_t Index::memory_budget() const {
  std::lock_guard lock(settings_mu_);
  return memory_budget_;
}

storage::Duration Index::write_timeout() const {
  std::lock_guard lock(settings_mu_);
  return write_timeout_;
}

void Index::read_own_commits() {
  ++commit_counter_;
  std::lock_guard lock(opened_mu_);
  opened_view_.reset();
  opened_deletions_ = deletion::DeletionMap();
}

std::optional<KestError> Index::damage_met() const {
  std::lock_guard lock(damage_mu_);
  return damage_;
}

void Index::note_damage(const KestError& error) {
  if (error.kind() != ErrorKind::IndexCorrupted) return;
  std::lock_guard lock(damage_mu_);
  if (!damage_) damage_ = error;
}

Result<void> Index::commit_inner(writer::IndexWriter& writer) {
  KEST_TRY(writer.commit());
  // The commit is durable and succeeds, whatever fails from here on.
  read_own_commits();
  try {
    // Damage its merge or compaction met refuses the writes after it.
    if (const std::optional<KestError>& kept = writer.maintenance_error()) note_damage(*kept);
    const mapping::Mapping& working = writer.mapping();
    if (schema()->field_count() != working.field_count()) {
      publish_schema(std::make_shared<const mapping::Mapping>(working));
    }
  } catch (const std::bad_alloc&) {
    // The working mapping is published by the next commit that finds the
    // field counts apart, and reads of the file publish what it holds.
  }
  return ok();
}

// Runs `write` (which buffers documents, and may mark documents deleted
// when the savepoint keeps the marks) and commits; a write that fails in
// either step, memory running out included, is taken back whole, so nothing
// of it waits in the writer for an unrelated later commit, and a retry
// stores its documents once.
// REQUIRES: the writer's turn held.
template <typename Write>
Result<void> Index::write_and_commit(writer::IndexWriter& writer, bool marks_deletions,
                                     Write&& write) {
  KEST_ASSIGN_OR_RETURN(
      writer::IndexWriter::Savepoint savepoint,
      catch_out_of_memory([&] { return writer.savepoint(marks_deletions); }));
  Result<void> outcome = catch_out_of_memory([&] { return write(writer); });
  // commit_inner fails only before the commit is durable.
  if (outcome) outcome = commit_inner(writer);
  if (!outcome) writer.roll_back_to(std::move(savepoint));
  return outcome;
}

Result<void> Index::add(const json::Value& document) {
  KEST_TRY(gate_.wait_for_transaction());
  return with_writer([&](writer::IndexWriter& writer) {
    LockRestore restore(writer);
    return write_and_commit(writer, false,
                            [&](writer::IndexWriter& w) { return w.add(document); });
  });
}

Result<json::Value> Index::bulk(std::vector<json::Value> documents) {
  KEST_TRY(gate_.wait_for_transaction());
  const auto start = std::chrono::steady_clock::now();
  Result<void> written = with_writer([&](writer::IndexWriter& writer) {
    LockRestore restore(writer);
    return write_and_commit(writer, false, [&](writer::IndexWriter& w) -> Result<void> {
      writer::IndexWriter::AddAllOutcome added = w.add_all(documents);
      if (!added.error) return ok();
      // Only a refused document is named: a failure of the write itself (the
      // lock, I/O) keeps its own kind and message, as add's does.
      if (!added.refused) return std::move(*added.error);
      return KestError::invalid_query("bulk item " + std::to_string(added.added) + ": " +
                                      added.error->display());
    });
  });
  if (!written) return std::move(written).error();
  json::Object out;
  out.emplace("took", elapsed_ms(start));
  out.emplace("count", static_cast<uint64_t>(documents.size()));
  return json::Value(std::move(out));
}

Result<std::shared_ptr<const ReaderSnapshot>> Index::latest_snapshot_locked() {
  std::shared_ptr<const ReaderSnapshot> installed;
  {
    std::shared_lock lock(reader_mu_);
    installed = reader_state_.snapshot;
  }
  // Nobody commits while this process holds the write lock (and this call
  // the shared writer's mutex), so the file's current commit is the latest.
  // The snapshot is not installed: the commit that follows moves the
  // counter, and the next read refreshes anyway.
  return build_snapshot(installed.get());
}

Result<std::optional<std::pair<std::shared_ptr<const ReaderSnapshot>, DocAddress>>>
Index::locate_id(std::string_view id) {
  using Found = std::optional<std::pair<std::shared_ptr<const ReaderSnapshot>, DocAddress>>;
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> snapshot, latest_snapshot_locked());
  KEST_ASSIGN_OR_RETURN(std::optional<DocAddress> found, snapshot->find_id(id));
  if (!found) return Found();
  return Found(std::pair{std::move(snapshot), *found});
}

Result<bool> Index::delete_by_id(std::string_view id) {
  KEST_TRY(gate_.wait_for_transaction());
  return with_writer([&](writer::IndexWriter& writer) -> Result<bool> {
    LockRestore restore(writer);
    KEST_TRY(writer.lock_for_write());
    KEST_ASSIGN_OR_RETURN(auto found, locate_id(id));
    if (!found) return false;
    const auto& [snapshot, address] = *found;
    const auto [segment, start, end] = snapshot->block_of(address);
    // The mark is taken back when the commit fails: a failed delete leaves
    // nothing for an unrelated later write to commit.
    Result<void> deleted = write_and_commit(writer, true, [&](writer::IndexWriter& w) {
      return w.mark_deleted(segment, start, end);
    });
    if (!deleted) return std::move(deleted).error();
    return true;
  });
}

namespace {

// A fusion only ranks the hits its sources return, so it stands for no set
// of documents: counting it would give the size of a ranked list, and
// deleting by it would miss every match beyond the lists.
Result<void> refuse_fusion(const exec::SearchExpression& request, std::string_view what) {
  if (request.query &&
      std::holds_alternative<query::RankingExpression>(request.query->expression)) {
    return KestError::invalid_query(std::string(what) +
                                    ": a rank fusion ranks documents and selects none; use one "
                                    "of its queries instead");
  }
  return ok();
}

}  // namespace

Result<uint64_t> Index::delete_by_query(const json::Value& query) {
  KEST_TRY(gate_.wait_for_transaction());
  auto request = [&](uint64_t size) {
    json::Object r;
    r.emplace("query", query);
    r.emplace("size", size);
    r.emplace("_source", false);
    return exec::SearchExpression::from_json(json::Value(std::move(r)), size);
  };
  KEST_ASSIGN_OR_RETURN(exec::SearchExpression counting, request(0));
  KEST_TRY(refuse_fusion(counting, "delete_by_query"));
  return with_writer([&](writer::IndexWriter& writer) -> Result<uint64_t> {
    LockRestore restore(writer);
    KEST_TRY(writer.lock_for_write());
    // Both searches run on one snapshot, the file's latest commit: the hits
    // are documents of committed segments, whatever other threads install.
    KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> snapshot,
                          latest_snapshot_locked());
    KEST_ASSIGN_OR_RETURN(exec::results::SearchResults counted,
                          exec::run_search(snapshot->store(), counting));
    const uint64_t matches = counted.total().value;
    if (matches == 0) return uint64_t{0};

    KEST_ASSIGN_OR_RETURN(exec::SearchExpression collecting, request(matches));
    KEST_ASSIGN_OR_RETURN(exec::results::SearchResults hits,
                          exec::run_search(snapshot->store(), collecting));
    std::unordered_map<SegmentId, size_t> position;
    for (size_t i = 0; i < snapshot->segments().size(); ++i) {
      position.emplace(snapshot->segments()[i].id(), i);
    }
    // Every mark is taken back when one fails or the commit does.
    const auto mark_hits = [&](writer::IndexWriter& w) -> Result<void> {
      for (const exec::HitRef& hit : hits.hits()) {
        auto it = position.find(hit.segment);
        const DocBlock block = it != position.end()
                                   ? snapshot->block_of(DocAddress{it->second, hit.doc})
                                   : DocBlock{hit.segment, hit.doc, hit.doc + 1};
        KEST_TRY(w.mark_deleted(block.segment, block.start, block.end));
      }
      return ok();
    };
    Result<void> deleted = write_and_commit(writer, true, mark_hits);
    if (!deleted) return std::move(deleted).error();
    return static_cast<uint64_t>(hits.hits().size());
  });
}

Result<bool> Index::update(std::string_view id, const json::Value& partial) {
  KEST_TRY(gate_.wait_for_transaction());
  return with_writer([&](writer::IndexWriter& writer) -> Result<bool> {
    LockRestore restore(writer);
    KEST_TRY(writer.lock_for_write());
    KEST_ASSIGN_OR_RETURN(auto found, locate_id(id));
    if (!found) return false;
    const auto& [snapshot, address] = *found;
    KEST_ASSIGN_OR_RETURN(std::optional<json::Value> source, snapshot->source(address));
    if (!source) return false;
    json::Value merged = merge_partial(std::move(*source), partial, id);
    const auto [segment, start, end] = snapshot->block_of(address);
    // The old version goes only once the new one is buffered, and comes back
    // when the new one is refused or the commit fails: a failed update leaves
    // the document as it was.
    const auto replace = [&](writer::IndexWriter& w) -> Result<void> {
      KEST_TRY(w.add(merged));
      return w.mark_deleted(segment, start, end);
    };
    Result<void> updated = write_and_commit(writer, true, replace);
    if (!updated) return std::move(updated).error();
    return true;
  });
}

Result<void> Index::force_merge(uint64_t max_segments) {
  return with_writer([&](writer::IndexWriter& writer) {
    LockRestore restore(writer);
    // The shared writer's segment list is the file's latest: no other writer
    // of this process keeps one, and no other process commits while this one
    // has the file open. A merge that runs out of memory is taken back as a
    // failed one is.
    Result<void> merged =
        catch_out_of_memory([&] { return merge::force_merge(writer, max_segments); });
    // Merges committed before a failure are durable, and this handle reads
    // what it committed.
    read_own_commits();
    return merged;
  });
}

void Index::set_memory_budget(uint64_t bytes) {
  std::lock_guard lock(settings_mu_);
  memory_budget_ = bytes;
}

void Index::set_write_timeout(storage::Duration timeout) {
  std::lock_guard lock(settings_mu_);
  write_timeout_ = timeout;
}

uint32_t Index::buffered_doc_count() {
  std::lock_guard lock(core_->mu);
  return core_->writer->buffered_doc_count();
}

// ---------------------------------------------------------------------------
// Reads

uint64_t Index::current_counter() { return commit_counter_.load(); }

Result<std::shared_ptr<const ReaderSnapshot>> Index::build_snapshot(
    const ReaderSnapshot* previous) {
  std::unique_ptr<storage::SingleFileDirectory> opened;
  deletion::DeletionMap opened_deletions;
  {
    std::lock_guard lock(opened_mu_);
    opened = std::move(opened_view_);
    opened_deletions = std::move(opened_deletions_);
  }
  if (opened) {
    // Open published this commit's mapping already.
    KEST_ASSIGN_OR_RETURN(bool current, opened->still_current());
    if (current) {
      return ReaderSnapshot::build(*opened, opened_deletions, schema(), analyzers_, previous,
                                   core_->vector_cache);
    }
  }
  KEST_ASSIGN_OR_RETURN(std::unique_ptr<storage::SingleFileDirectory> view,
                        storage::SingleFileDirectory::open_from_handle(file_));
  KEST_ASSIGN_OR_RETURN(writer::UserMetadata persisted, writer::committed_user_metadata(*view));
  if (!view->user_metadata().empty()) {
    KEST_TRY(persisted.mapping.ensure_id_field());
    publish_schema(std::make_shared<const mapping::Mapping>(std::move(persisted.mapping)));
  }
  return ReaderSnapshot::build(*view, persisted.deletions, schema(), analyzers_, previous,
                               core_->vector_cache);
}

std::shared_ptr<const ReaderSnapshot> Index::install_snapshot(
    std::shared_ptr<const ReaderSnapshot> built, uint64_t target) {
  std::unique_lock lock(reader_mu_);
  ReaderState& state = reader_state_;
  // Builds run one at a time, so one asked for an earlier commit never ends
  // after a later one; the check stays as the rule itself: a snapshot must
  // not replace one built for a later commit, which may lack segments that
  // commit merged away. The one installed serves the caller, being at least
  // as new.
  if (!state.snapshot || target > state.tag) {
    state.snapshot = std::move(built);
    state.tag = target;
  }
  return state.snapshot;
}

Result<std::shared_ptr<const ReaderSnapshot>> Index::refresh_reader_to(uint64_t target) {
  // The counter only grows: a snapshot for this commit or a later one will do.
  const auto current = [&]() -> std::shared_ptr<const ReaderSnapshot> {
    std::shared_lock lock(reader_mu_);
    if (reader_state_.snapshot && reader_state_.tag >= target) return reader_state_.snapshot;
    return nullptr;
  };
  if (std::shared_ptr<const ReaderSnapshot> found = current()) return found;
  if (test_before_refresh_) test_before_refresh_();
  // One build at a time: threads that find the snapshot behind after a
  // commit wait for the first one's build instead of each building another,
  // and an older build can never land after a newer one.
  std::lock_guard refreshing(refresh_mu_);
  if (std::shared_ptr<const ReaderSnapshot> found = current()) return found;
  std::shared_ptr<const ReaderSnapshot> previous;
  {
    std::shared_lock lock(reader_mu_);
    previous = reader_state_.snapshot;
  }
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> built,
                        build_snapshot(previous.get()));
  return install_snapshot(std::move(built), target);
}

Result<std::shared_ptr<const ReaderSnapshot>> Index::reader_snapshot() {
  return refresh_reader_to(current_counter());
}

Result<exec::results::SearchResults> Index::search(json::Value request, uint64_t default_size) {
  KEST_ASSIGN_OR_RETURN(exec::SearchExpression parsed,
                        exec::SearchExpression::from_json(std::move(request), default_size));
  return search(std::move(parsed));
}

Result<exec::results::SearchResults> Index::search(exec::SearchExpression&& request) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> snapshot, reader_snapshot());
  return exec::run_search(snapshot->store(), std::move(request));
}

Result<exec::results::SearchResults> Index::search(const exec::SearchExpression& request) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> snapshot, reader_snapshot());
  // The snapshot is immutable and the results share its store, so the
  // search needs no lock while it runs.
  return exec::run_search(snapshot->store(), request);
}

Result<uint64_t> Index::count(const json::Value& query) {
  json::Object request;
  request.emplace("query", query);
  request.emplace("_source", false);
  request.emplace("size", 0);
  KEST_ASSIGN_OR_RETURN(exec::SearchExpression parsed,
                        exec::SearchExpression::from_json(json::Value(std::move(request)), 0));
  KEST_TRY(refuse_fusion(parsed, "count"));
  KEST_ASSIGN_OR_RETURN(exec::results::SearchResults results, search(parsed));
  return results.total().value;
}

Result<std::optional<json::Value>> Index::get(std::string_view id) {
  KEST_ASSIGN_OR_RETURN(std::shared_ptr<const ReaderSnapshot> snapshot, reader_snapshot());
  KEST_ASSIGN_OR_RETURN(std::optional<DocAddress> found, snapshot->find_id(id));
  if (!found) return std::optional<json::Value>();
  return snapshot->source(*found);
}

json::Value Index::mapping_json() const {
  std::shared_ptr<const mapping::Mapping> mapping = schema();
  if (analysis_) return mapping::to_json(*mapping, analysis_->to_json());
  return mapping::to_json(*mapping);
}

// ---------------------------------------------------------------------------
// Test-only hooks

uint64_t Index::test_commit_counter() { return current_counter(); }

bool Index::test_holds_write_lock() {
  std::lock_guard lock(core_->mu);
  return core_->writer->storage().lock_state() >= storage::LockState::Reserved;
}

void Index::test_set_before_refresh(std::function<void()> hook) {
  test_before_refresh_ = std::move(hook);
}

std::shared_ptr<const ReaderSnapshot> Index::test_installed_snapshot() {
  std::shared_lock lock(reader_mu_);
  return reader_state_.snapshot;
}

std::optional<KestError> Index::test_maintenance_error() {
  std::lock_guard lock(core_->mu);
  return core_->writer->maintenance_error();
}

std::optional<std::pair<uint64_t, uint64_t>> Index::test_vector_counts(std::string_view field) {
  std::lock_guard lock(core_->mu);
  writer::IndexWriter& writer = *core_->writer;
  const std::optional<FieldId> id = writer.mapping().field_id(field);
  if (!id) return std::nullopt;
  const LockRestore restore(writer);
  if (!writer.read_vector_fields()) return std::nullopt;
  const std::optional<uint64_t> len = writer.vectors().len(*id);
  if (!len) return std::nullopt;
  return std::pair(*len, writer.vectors().deleted_count(*id).value_or(0));
}

}  // namespace kest::index

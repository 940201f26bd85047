#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kest {

// The thirteen kinds of engine failure, in their fixed order (the numbers are
// part of the contract with the Python layer's error mapping).
//
// Deliberate exceptions to "damaged bytes are IndexCorrupted, malformed
// requests are InvalidQuery, malformed document values are InvalidValue":
//   - a document that is not a JSON object, every failing bulk item, a failed
//     worker-pool setting and the storage faults "cannot write empty segment",
//     "cannot write empty vector index" and "cannot allocate zero blocks" are
//     InvalidQuery;
//   - a commit refused because another writer changed the mapping is
//     InvalidValue;
//   - a mapping that cannot be serialised is Io;
//   - reading a segment id the committed state does not list is IndexNotFound;
//   - bytes that fail their check after this process let go of the file,
//     when another process has committed since (results that outlived their
//     handle), are Io "the index changed after these results were read ...":
//     the blocks may hold another commit's data, which is no damage.
enum class ErrorKind : uint8_t {
  Io = 0,
  IndexNotFound = 1,
  IndexCorrupted = 2,
  WriterLocked = 3,
  SchemaConflict = 4,
  UnsupportedQuery = 5,
  InvalidQuery = 6,
  InvalidValue = 7,
  TransactionActive = 8,
  QueryBehaviorDifference = 9,
  SegmentFormatMigrationRequired = 10,
  SegmentFormatUnknown = 11,
  // Memory could not be allocated, or a thread could not be started, inside
  // a call that then took back whatever it had changed.
  OutOfMemory = 12,
};

// The engine's one error type. Text fields are formatted where the failure is
// found and inserted into the display text unchanged.
class [[nodiscard]] KestError {
 public:
  // Io from an operating-system error number: displays as
  // "I/O error: <strerror> (os error <code>)".
  static KestError io(int errno_value);
  // The same, with what failed on what in front, for a failure whose object
  // the OS text does not name (a path): "I/O error: <context>: <strerror>
  // (os error <code>)".
  static KestError io(int errno_value, std::string_view context);
  // Io whose description is a fixed text rather than an OS error, e.g.
  // "failed to fill whole buffer" for a short positioned read.
  static KestError io_text(std::string description);
  static KestError index_not_found(std::string what);
  static KestError corrupted(std::string what);
  static KestError writer_locked();
  static KestError schema_conflict(std::string field, std::string expected, std::string actual);
  static KestError unsupported_query(std::string what);
  static KestError invalid_query(std::string what);
  static KestError invalid_value(std::string what);
  static KestError transaction_active();
  static KestError query_behavior_difference(std::string feature, std::string difference);
  static KestError segment_format_migration_required(std::string what);
  static KestError segment_format_unknown(std::string what);
  // A failed allocation (errno_value 0) or a thread that could not be
  // started (the error number pthread_create gave). Makes no allocation of
  // its own, so that it can be made when memory has run out.
  static KestError out_of_memory(int errno_value = 0) noexcept;

  ErrorKind kind() const noexcept { return kind_; }
  // The variant's one-text field (or the field name for SchemaConflict, the
  // feature for QueryBehaviorDifference, the OS description for Io).
  const std::string& message() const noexcept { return a_; }
  // Io only: the OS error number, or 0 for a fixed-text I/O failure.
  int os_error() const noexcept { return os_error_; }

  // The text every message leaving the engine uses, within
  // kMaxMessageBytes.
  std::string display() const;
  // Diagnostic form: variant name and fields, strings quoted and escaped.
  std::string debug() const;

  bool operator==(const KestError&) const = default;

 private:
  std::string display_whole() const;

  KestError(ErrorKind kind, std::string a = {}, std::string b = {}, std::string c = {},
            int os_error = 0)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)), os_error_(os_error) {}

  ErrorKind kind_;
  std::string a_;
  std::string b_;
  std::string c_;
  int os_error_ = 0;
};

// The most bytes of a message: an error's display text, and every message
// the Python layer raises, its cut note included. Messages show a caller's
// value through the one cut of core/json.h (json::quoted_text: 300 bytes and
// the length), so a message stays within a few hundred bytes; this bound
// holds for every text however it was built, so that no path the cut was
// forgotten on can answer a 1 MB value with a 1 MB message.
inline constexpr size_t kMaxMessageBytes = 2000;

// text as it is when it fits in limit bytes; else its start, cut on a UTF-8
// character boundary, and " ... (message cut, {n} bytes)", n its whole
// length, the two within limit.
std::string cut_message(std::string text, size_t limit = kMaxMessageBytes);

// The variant name ("Io", "IndexCorrupted", ...).
std::string_view error_kind_name(ErrorKind kind);

}  // namespace kest

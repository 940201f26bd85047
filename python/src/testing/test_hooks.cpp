#include "testing/test_hooks.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/serialize.hpp>

#include "alloc/allocator.h"
#include "binding/borrow.h"
#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "binding/thread_affinity.h"
#include "binding/type.h"
#include "convert/error_map.h"
#include "convert/json_convert.h"
#include "core/thread_memory.h"
#include "core/worker_pool.h"
#include "agg/bucket/budget.h"
#include "exec/plain_search.h"
#include "exec/scheduler.h"
#include "index/transaction_gate.h"
#include "index/write_turns.h"
#include "query/bind/segment_plan.h"
#include "scoring/choices.h"
#include "scoring/conjunction.h"
#include "segment/component_bytes.h"
#include "index_object.h"
#include "storage/single_file_directory.h"
#include "writer/user_metadata.h"

namespace kest::python::testing {

namespace {

using binding::FastCall;
using binding::Ref;
using binding::Signature;

// --- Conversion ------------------------------------------------------------

constexpr Signature<1> kObjectArg{"_test_roundtrip", {"obj"}, 1};

// py_to_json, then json_to_py.
PyObject* test_roundtrip(PyObject*, const FastCall& call) {
  auto args = binding::match(kObjectArg, call);
  if (!args) return nullptr;
  std::optional<json::Value> value = py_to_json((*args)[0], JsonUse::Request);
  if (!value) return nullptr;
  return json_to_py(*value);
}

constexpr Signature<1> kToJsonText{"_test_to_json_text", {"obj"}, 1};

// py_to_json, then the engine's compact writer: shows the JSON kinds chosen.
PyObject* test_to_json_text(PyObject*, const FastCall& call) {
  auto args = binding::match(kToJsonText, call);
  if (!args) return nullptr;
  std::optional<json::Value> value = py_to_json((*args)[0], JsonUse::Request);
  if (!value) return nullptr;
  std::string text = json::to_string(*value);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

constexpr Signature<1> kJsonToPy{"_test_json_to_py", {"text"}, 1};

// The engine's parser, then json_to_py.
PyObject* test_json_to_py(PyObject*, const FastCall& call) {
  auto args = binding::match(kJsonToPy, call);
  if (!args) return nullptr;
  auto text = binding::arg_str((*args)[0], "text");
  if (!text) return nullptr;
  Result<json::Value> value = json::parse(*text, ErrorKind::InvalidQuery);
  if (!value) return to_py_err(value.error());
  return json_to_py(*value);
}

constexpr Signature<1> kNested{"_test_nested_json_to_py", {"levels"}, 1};

// json_to_py of `levels` nested arrays, which the parser would refuse to
// build beyond the depth limit.
PyObject* test_nested_json_to_py(PyObject*, const FastCall& call) {
  auto args = binding::match(kNested, call);
  if (!args) return nullptr;
  auto levels = binding::arg_u64((*args)[0], "levels");
  if (!levels) return nullptr;
  if (*levels == 0 || *levels > 100'000) return binding::raise(PyExc_ValueError, "levels out of range");
  json::Value value = json::Array();
  for (uint64_t i = 1; i < *levels; ++i) {
    json::Array outer;
    outer.emplace_back(std::move(value));
    value = std::move(outer);
  }
  return json_to_py(value);
}

// --- Errors ----------------------------------------------------------------

constexpr Signature<3> kRaiseError{"_test_raise_error", {"variant", "texts", "os_error"}, 2};

// Raises to_py_err of the KestError variant numbered `variant`, its text
// fields taken from the list `texts` in order; Io with a nonzero os_error is
// the operating-system form.
PyObject* test_raise_error(PyObject*, const FastCall& call) {
  auto args = binding::match(kRaiseError, call);
  if (!args) return nullptr;
  auto variant = binding::arg_u64((*args)[0], "variant");
  if (!variant) return nullptr;
  if (!PyList_Check((*args)[1])) return binding::raise_downcast_error((*args)[1], "list");
  std::vector<std::string> texts;
  for (Py_ssize_t i = 0; i < PyList_Size((*args)[1]); ++i) {
    auto text = binding::arg_str(PyList_GetItem((*args)[1], i), "texts");
    if (!text) return nullptr;
    texts.emplace_back(*text);
  }
  texts.resize(3);
  uint64_t os_error = 0;
  if ((*args)[2] != nullptr) {
    auto code = binding::arg_u64((*args)[2], "os_error");
    if (!code) return nullptr;
    os_error = *code;
  }
  switch (static_cast<ErrorKind>(*variant)) {
    case ErrorKind::Io:
      return to_py_err(os_error != 0 ? KestError::io(static_cast<int>(os_error))
                                     : KestError::io_text(texts[0]));
    case ErrorKind::IndexNotFound: return to_py_err(KestError::index_not_found(texts[0]));
    case ErrorKind::IndexCorrupted: return to_py_err(KestError::corrupted(texts[0]));
    case ErrorKind::WriterLocked: return to_py_err(KestError::writer_locked());
    case ErrorKind::SchemaConflict:
      return to_py_err(KestError::schema_conflict(texts[0], texts[1], texts[2]));
    case ErrorKind::UnsupportedQuery: return to_py_err(KestError::unsupported_query(texts[0]));
    case ErrorKind::InvalidQuery: return to_py_err(KestError::invalid_query(texts[0]));
    case ErrorKind::InvalidValue: return to_py_err(KestError::invalid_value(texts[0]));
    case ErrorKind::TransactionActive: return to_py_err(KestError::transaction_active());
    case ErrorKind::QueryBehaviorDifference:
      return to_py_err(KestError::query_behavior_difference(texts[0], texts[1]));
    case ErrorKind::SegmentFormatMigrationRequired:
      return to_py_err(KestError::segment_format_migration_required(texts[0]));
    case ErrorKind::SegmentFormatUnknown:
      return to_py_err(KestError::segment_format_unknown(texts[0]));
    case ErrorKind::OutOfMemory:
      return to_py_err(KestError::out_of_memory(static_cast<int>(os_error)));
  }
  return binding::raise(PyExc_ValueError, "no such error variant");
}

constexpr Signature<1> kInternalFailure{"_test_internal_failure", {"kind"}, 1};

// Throws from inside a call: "check" (a failed KEST_CHECK), "bad_alloc",
// "std" (a std::exception from a library) or "unknown" (not an exception
// class at all).
PyObject* test_internal_failure(PyObject*, const FastCall& call) {
  auto args = binding::match(kInternalFailure, call);
  if (!args) return nullptr;
  auto kind = binding::arg_str((*args)[0], "kind");
  if (!kind) return nullptr;
  KEST_CHECK_MSG(*kind != "check", "raised on request");
  if (*kind == "bad_alloc") throw std::bad_alloc();
  if (*kind == "std") throw std::runtime_error("library failure");
  if (*kind == "unknown") throw 42;
  Py_RETURN_NONE;
}

// --- Allocator -------------------------------------------------------------

constexpr Signature<1> kFailAllocation{"_test_fail_allocation", {"after"}, 1};

// Makes the after-th allocation of the module from now on fail (0: none),
// as memory running out would; returns whether the failure armed before
// was made. A countdown over every allocation site a call reaches.
PyObject* test_fail_allocation(PyObject*, const FastCall& call) {
  auto args = binding::match(kFailAllocation, call);
  if (!args) return nullptr;
  auto after = binding::arg_u64((*args)[0], "after");
  if (!after) return nullptr;
  if (*after > uint64_t{1} << 62) return binding::raise(PyExc_ValueError, "after out of range");
  return PyBool_FromLong(alloc::test_fail_allocation(static_cast<std::int64_t>(*after)));
}

constexpr Signature<1> kFailRegionReservation{"_test_fail_region_reservation", {"after"}, 1};

// Makes the after-th reservation of a segment component's region from now
// on fail (0: none) as a full address space would; returns whether the
// failure armed before was made.
PyObject* test_fail_region_reservation(PyObject*, const FastCall& call) {
  auto args = binding::match(kFailRegionReservation, call);
  if (!args) return nullptr;
  auto after = binding::arg_u64((*args)[0], "after");
  if (!after) return nullptr;
  if (*after > uint64_t{1} << 62) return binding::raise(PyExc_ValueError, "after out of range");
  return PyBool_FromLong(
      segment::test_fail_region_reservation(static_cast<std::int64_t>(*after)));
}

// Makes the next thread that first calls the module (or worker that
// starts) find no memory for what the C library keeps for it.
PyObject* test_fail_next_thread_memory(PyObject*) {
  kest::test_fail_next_thread_memory();
  Py_RETURN_NONE;
}

PyObject* set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref held = Ref::steal(value);
  if (!held || PyDict_SetItemString(dict, key, held.get()) < 0) return nullptr;
  return dict;
}

// The process's resident pages, from /proc/self/statm (0 when unreadable).
uint64_t resident_pages() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return statm ? resident : 0;
}

// Blocks crossing the module's border: one the module makes, strings that
// libstdc++ and Boost.JSON make in their own compiled code and the module
// frees, and a request too large for mimalloc's tracked address range.
// Also a large block, written through and freed: whether its pages left the
// process at once (resident pages back within a quarter of its size).
PyObject* test_allocator(PyObject*) {
  constexpr size_t kLargeSize = size_t{64} << 20;
  const uint64_t resident_before = resident_pages();
  bool large_from_mimalloc = false;
  {
    std::unique_ptr<char[]> large(new char[kLargeSize]);
    std::memset(large.get(), 1, kLargeSize);
    large_from_mimalloc = alloc::from_mimalloc(large.get());
  }
  const uint64_t resident_after = resident_pages();
  const bool large_released =
      resident_after * 4096 < resident_before * 4096 + kLargeSize / 4;

  std::string own(100, 'x');
  std::string os_message = std::error_code(ENOENT, std::generic_category()).message();
  json::Object object;
  object["text"] = std::string(64, 'y');
  std::string serialized = boost::json::serialize(json::Value(std::move(object)));
  constexpr size_t kHugeSize = (size_t{1} << 30) + (size_t{1} << 20);
  std::unique_ptr<char[]> huge(new char[kHugeSize]);  // not zeroed: never touched

  Ref facts = Ref::steal(PyDict_New());
  if (!facts) return nullptr;
  PyObject* d = facts.get();
  if (!set_item(d, "own_from_mimalloc", PyBool_FromLong(alloc::from_mimalloc(own.data()))) ||
      !set_item(d, "os_message", PyUnicode_FromString(os_message.c_str())) ||
      !set_item(d, "os_message_from_mimalloc",
                PyBool_FromLong(alloc::from_mimalloc(os_message.data()))) ||
      !set_item(d, "serialized_from_mimalloc",
                PyBool_FromLong(alloc::from_mimalloc(serialized.data()))) ||
      !set_item(d, "huge_from_mimalloc", PyBool_FromLong(alloc::from_mimalloc(huge.get()))) ||
      !set_item(d, "large_from_mimalloc", PyBool_FromLong(large_from_mimalloc)) ||
      !set_item(d, "large_released", PyBool_FromLong(large_released))) {
    return nullptr;
  }
  return facts.release();  // the strings above are freed here, by the module
}

// --- Interpreter lock ------------------------------------------------------

std::mutex g_flag_mutex;
std::condition_variable g_flag_changed;
bool g_flag = false;

constexpr Signature<1> kWaitForFlag{"_test_wait_for_flag", {"timeout_secs"}, 1};

// Waits, with the interpreter lock released, until _test_set_flag is called
// (or was called since the last wait) or the timeout passes; returns whether
// the flag came. Without the release the setter could never run.
PyObject* test_wait_for_flag(PyObject*, const FastCall& call) {
  auto args = binding::match(kWaitForFlag, call);
  if (!args) return nullptr;
  auto timeout = binding::arg_f64((*args)[0], "timeout_secs");
  if (!timeout) return nullptr;
  bool flagged = false;
  {
    binding::AllowThreads unlocked;
    std::unique_lock<std::mutex> lock(g_flag_mutex);
    flagged = g_flag_changed.wait_for(lock, std::chrono::duration<double>(*timeout),
                                      [] { return g_flag; });
    g_flag = false;
  }
  return PyBool_FromLong(flagged);
}

PyObject* test_set_flag(PyObject*) {
  {
    std::lock_guard<std::mutex> lock(g_flag_mutex);
    g_flag = true;
  }
  g_flag_changed.notify_all();
  Py_RETURN_NONE;
}

// The engine calls in flight, as (threads with the interpreter lock
// released, how many of them wait at a transaction gate): what a test waits
// for before it ends the interpreter or forks under such calls.
PyObject* test_engine_calls(PyObject*) {
  return Py_BuildValue(
      "(nn)", static_cast<Py_ssize_t>(binding::detail::g_released_threads.load()),
      static_cast<Py_ssize_t>(index::TransactionGate::blocked_threads()));
}

// From now on, the moment the process's exit starts refusing queued writes
// is written to standard output as a line "refused", so that a test can
// wait for it: no Python code runs then.
PyObject* test_report_write_refusal(PyObject*) {
  index::WriteTurns::test_set_after_refusal([] {
    constexpr std::string_view kLine = "refused\n";
    (void)::write(STDOUT_FILENO, kLine.data(), kLine.size());
  });
  Py_RETURN_NONE;
}

// --- Class machinery -------------------------------------------------------

// A thread-bound object holding one Python reference.
struct TestObjectData {
  static constexpr const char* kUnsendableName = "kest::testing::TestObject";

  binding::ThreadAffinity affinity;
  binding::BorrowFlag borrow;
  PyObject* held = nullptr;
  uint64_t touches = 0;

  TestObjectData() = default;
  TestObjectData(const TestObjectData&) = delete;
  TestObjectData& operator=(const TestObjectData&) = delete;
  ~TestObjectData() { Py_XDECREF(held); }

  int traverse(visitproc visit, void* arg) {
    Py_VISIT(held);
    return 0;
  }
  void clear() { Py_CLEAR(held); }
};

extern binding::Class<TestObjectData> test_object_class;

// The payload for a call from its creator thread; null with an exception set.
TestObjectData* checked(PyObject* self) {
  TestObjectData* data = test_object_class.downcast(self);
  if (data == nullptr || !data->affinity.check(TestObjectData::kUnsendableName)) return nullptr;
  return data;
}

PyObject* test_object_touch(PyObject* self) {
  TestObjectData* data = checked(self);
  if (data == nullptr) return nullptr;
  auto borrowed = data->borrow.borrow_shared();
  if (!borrowed) return nullptr;
  return PyLong_FromUnsignedLongLong(++data->touches);
}

constexpr Signature<1> kHold{"_TestObject.hold", {"value"}, 1};

PyObject* test_object_hold(PyObject* self, const FastCall& call) {
  TestObjectData* data = checked(self);
  if (data == nullptr) return nullptr;
  auto args = binding::match(kHold, call);
  if (!args) return nullptr;
  auto borrowed = data->borrow.borrow_exclusive();
  if (!borrowed) return nullptr;
  PyObject* previous = data->held;
  data->held = Py_NewRef((*args)[0]);
  Py_XDECREF(previous);
  Py_RETURN_NONE;
}

constexpr Signature<1> kCallWhileBorrowed{"_TestObject.call_while_borrowed", {"callback"}, 1};

// Calls callback() while holding an exclusive borrow, as a method that runs
// Python code in the middle of changing the object does.
PyObject* test_object_call_while_borrowed(PyObject* self, const FastCall& call) {
  TestObjectData* data = checked(self);
  if (data == nullptr) return nullptr;
  auto args = binding::match(kCallWhileBorrowed, call);
  if (!args) return nullptr;
  auto borrowed = data->borrow.borrow_exclusive();
  if (!borrowed) return nullptr;
  return PyObject_CallNoArgs((*args)[0]);
}

PyObject* test_object_touches(PyObject* self) {
  TestObjectData* data = checked(self);
  if (data == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(data->touches);
}

PyObject* test_object_repr(PyObject* self) {
  TestObjectData* data = checked(self);
  if (data == nullptr) return nullptr;
  std::string text = "_TestObject(touches=" + std::to_string(data->touches) + ")";
  return PyUnicode_FromString(text.c_str());
}

PyMethodDef test_object_methods[] = {
    binding::method_noargs<&test_object_touch>(
        "touch", "touch($self)\n--\n\nCounts one use (a shared borrow) and returns the count."),
    binding::method<&test_object_hold>(
        "hold", "hold($self, value)\n--\n\nKeeps a reference to value (an exclusive borrow)."),
    binding::method<&test_object_call_while_borrowed>(
        "call_while_borrowed",
        "call_while_borrowed($self, callback)\n--\n\nCalls callback() under an exclusive borrow."),
    binding::kMethodsEnd,
};

PyGetSetDef test_object_getset[] = {
    binding::getter<&test_object_touches>("touches", "How often touch() was called."),
    binding::kGetSetEnd,
};

binding::Class<TestObjectData> test_object_class({
    .name = "kest._TestObject",
    .doc = "A thread-bound object for the binding's own tests.",
    .methods = test_object_methods,
    .getset = test_object_getset,
    .slots = {binding::slot<&test_object_repr>(Py_tp_repr)},
});

PyObject* test_new_object(PyObject*) { return test_object_class.create(); }

constexpr Signature<1> kDowncast{"_test_downcast", {"obj"}, 1};

// Downcasts obj to _TestObject and returns it.
PyObject* test_downcast(PyObject*, const FastCall& call) {
  auto args = binding::match(kDowncast, call);
  if (!args) return nullptr;
  if (test_object_class.downcast((*args)[0]) == nullptr) return nullptr;
  return Py_NewRef((*args)[0]);
}

// --- Search paths ----------------------------------------------------------

constexpr Signature<1> kSetBulkScoring{"_test_set_bulk_scoring", {"enabled"}, 1};

// Turns the queries' bulk scoring paths on or off for the whole process, so
// that tests can compare them with the scorer loop; answers the old setting.
PyObject* test_set_bulk_scoring(PyObject*, const FastCall& call) {
  auto args = binding::match(kSetBulkScoring, call);
  if (!args) return nullptr;
  const int enabled = PyObject_IsTrue((*args)[0]);
  if (enabled < 0) return nullptr;
  const bool old = exec::bulk_scoring();
  exec::set_bulk_scoring(enabled != 0);
  return PyBool_FromLong(old ? 1 : 0);
}

constexpr Signature<1> kSetWalkCheckedTerms{"_test_set_walk_checked_terms", {"always"}, 1};

// Has every conjunction of terms beside checked filters walked whatever its
// cost (true), or as the planner chooses (false, the default), for the whole
// process; answers the old setting. Small test indexes seldom reach the
// walk's bar.
PyObject* test_set_walk_checked_terms(PyObject*, const FastCall& call) {
  auto args = binding::match(kSetWalkCheckedTerms, call);
  if (!args) return nullptr;
  const int always = PyObject_IsTrue((*args)[0]);
  if (always < 0) return nullptr;
  return PyBool_FromLong(query::test_set_walk_checked_terms(always != 0) ? 1 : 0);
}

constexpr Signature<1> kSetAlternateBatchOrders{"_test_set_alternate_batch_orders",
                                                 {"alternate"}, 1};

// Has a term's walk beside checks alternate its batches' orders once scores
// prune (true), or choose each as its costs tell (false, the default), for
// the whole process; answers the old setting. Small or even lists seldom
// move the costs far enough to switch.
PyObject* test_set_alternate_batch_orders(PyObject*, const FastCall& call) {
  auto args = binding::match(kSetAlternateBatchOrders, call);
  if (!args) return nullptr;
  const int alternate = PyObject_IsTrue((*args)[0]);
  if (alternate < 0) return nullptr;
  return PyBool_FromLong(scoring::test_set_alternate_batch_orders(alternate != 0) ? 1 : 0);
}

// The number of times each way of executing a query was chosen in the
// process so far, by name (scoring/choices.h): a test takes the difference
// across its searches to see which ways they took.
PyObject* test_execution_choices(PyObject*) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  const auto counts = scoring::choice_counts();
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string_view name = scoring::choice_name(static_cast<scoring::Choice>(i));
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(),
                                                     static_cast<Py_ssize_t>(name.size())));
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(counts[i]));
    if (!key || !value || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return out.release();
}

constexpr Signature<1> kSetBucketBudget{"_test_set_bucket_budget", {"limit"}, 1};

// Sets the bucket limit of every later request in the process (0 restores
// the default), so that tests reach it with a small index; answers the old
// limit.
PyObject* test_set_bucket_budget(PyObject*, const FastCall& call) {
  auto args = binding::match(kSetBucketBudget, call);
  if (!args) return nullptr;
  const unsigned long long limit = PyLong_AsUnsignedLongLong((*args)[0]);
  if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  const uint64_t old = agg::bucket::request_bucket_limit();
  agg::bucket::set_request_bucket_limit(limit);
  return PyLong_FromUnsignedLongLong(old);
}

// --- Worker pool -----------------------------------------------------------

// The worker pool's size, building it as the first search or write would
// when nothing has yet.
PyObject* test_pool_threads(PyObject*) { return PyLong_FromSize_t(pool::num_threads()); }

// How the calling thread's last search spread its segments: how many it
// searched alone and how many it handed to the pool (it searches those too,
// beside the workers the pool has room for), as a tuple. A run that means to
// exercise the pool checks with it that its searches reach it.
PyObject* test_last_schedule(PyObject*) {
  const exec::ScheduleTrace trace = exec::test_last_schedule();
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(trace.on_caller.size()),
                       static_cast<Py_ssize_t>(trace.on_pool.size()));
}

// --- Index internals -------------------------------------------------------

constexpr Signature<2> kVectorCounts{"_test_vector_counts", {"index", "field"}, 2};

// The writer's vector count of a dense_vector field of an Index and how many
// of them are tombstoned, as a tuple; None for a field that is not one.
PyObject* test_vector_counts(PyObject*, const FastCall& call) {
  auto args = binding::match(kVectorCounts, call);
  if (!args) return nullptr;
  PyTypeObject* type = index_class_def().type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck((*args)[0], type)) {
    PyErr_SetString(PyExc_TypeError, "_test_vector_counts: index must be an Index");
    return nullptr;
  }
  auto field = binding::arg_str((*args)[1], "field");
  if (!field) return nullptr;
  index::Index* engine = engine_index((*args)[0]);
  if (engine == nullptr) return nullptr;
  const std::optional<std::pair<uint64_t, uint64_t>> counts = engine->test_vector_counts(*field);
  if (!counts) Py_RETURN_NONE;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts->first),
                       static_cast<unsigned long long>(counts->second));
}

constexpr Signature<3> kDeleteRaw{"_test_delete_without_vector_tombstones",
                                   {"path", "first", "end"}, 3};

// Commits, to the closed index file at path, the deletion of documents
// [first, end) of its first segment and nothing else: what a writer that
// never tombstoned the vectors of the documents it deleted left behind.
PyObject* test_delete_without_vector_tombstones(PyObject*, const FastCall& call) {
  auto args = binding::match(kDeleteRaw, call);
  if (!args) return nullptr;
  auto path = binding::arg_str((*args)[0], "path");
  if (!path) return nullptr;
  const unsigned long first = PyLong_AsUnsignedLong((*args)[1]);
  const unsigned long end = PyLong_AsUnsignedLong((*args)[2]);
  if (PyErr_Occurred()) return nullptr;
  const auto committed = [&]() -> Result<void> {
    KEST_ASSIGN_OR_RETURN(std::unique_ptr<storage::SingleFileDirectory> dir,
                          storage::SingleFileDirectory::open(std::string(*path)));
    KEST_ASSIGN_OR_RETURN(writer::UserMetadata persisted, writer::committed_user_metadata(*dir));
    if (dir->segments().empty()) return KestError::invalid_query("no segment");
    persisted.deletions.mark_range(dir->segments().front().id, static_cast<uint32_t>(first),
                                   static_cast<uint32_t>(end));
    KEST_ASSIGN_OR_RETURN(
        std::vector<uint8_t> blob,
        writer::encode_user_metadata(persisted.mapping,
                                     persisted.analysis ? &*persisted.analysis : nullptr,
                                     persisted.deletions));
    dir->set_user_metadata(std::move(blob));
    return dir->commit();
  }();
  if (!committed) {
    PyErr_SetString(PyExc_RuntimeError, committed.error().display().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef test_hook_functions[] = {
    binding::method<&test_roundtrip>("_test_roundtrip", "_test_roundtrip(obj)\n--\n\n"),
    binding::method<&test_to_json_text>("_test_to_json_text", "_test_to_json_text(obj)\n--\n\n"),
    binding::method<&test_json_to_py>("_test_json_to_py", "_test_json_to_py(text)\n--\n\n"),
    binding::method<&test_nested_json_to_py>("_test_nested_json_to_py",
                                             "_test_nested_json_to_py(levels)\n--\n\n"),
    binding::method<&test_raise_error>("_test_raise_error",
                                       "_test_raise_error(variant, texts, os_error=0)\n--\n\n"),
    binding::method<&test_internal_failure>("_test_internal_failure",
                                            "_test_internal_failure(kind)\n--\n\n"),
    binding::method_noargs<&test_allocator>("_test_allocator", "_test_allocator()\n--\n\n"),
    binding::method<&test_fail_allocation>("_test_fail_allocation",
                                           "_test_fail_allocation(after)\n--\n\n"),
    binding::method<&test_fail_region_reservation>("_test_fail_region_reservation",
                                                   "_test_fail_region_reservation(after)\n--\n\n"),
    binding::method_noargs<&test_fail_next_thread_memory>(
        "_test_fail_next_thread_memory", "_test_fail_next_thread_memory()\n--\n\n"),
    binding::method<&test_wait_for_flag>("_test_wait_for_flag",
                                         "_test_wait_for_flag(timeout_secs)\n--\n\n"),
    binding::method_noargs<&test_set_flag>("_test_set_flag", "_test_set_flag()\n--\n\n"),
    binding::method_noargs<&test_engine_calls>("_test_engine_calls",
                                               "_test_engine_calls()\n--\n\n"),
    binding::method_noargs<&test_report_write_refusal>("_test_report_write_refusal",
                                                       "_test_report_write_refusal()\n--\n\n"),
    binding::method_noargs<&test_new_object>("_test_new_object", "_test_new_object()\n--\n\n"),
    binding::method<&test_downcast>("_test_downcast", "_test_downcast(obj)\n--\n\n"),
    binding::method<&test_set_bulk_scoring>("_test_set_bulk_scoring",
                                            "_test_set_bulk_scoring(enabled)\n--\n\n"),
    binding::method<&test_set_walk_checked_terms>("_test_set_walk_checked_terms",
                                                  "_test_set_walk_checked_terms(always)\n--\n\n"),
    binding::method<&test_set_alternate_batch_orders>(
        "_test_set_alternate_batch_orders", "_test_set_alternate_batch_orders(alternate)\n--\n\n"),
    binding::method_noargs<&test_execution_choices>("_test_execution_choices",
                                                    "_test_execution_choices()\n--\n\n"),
    binding::method<&test_set_bucket_budget>("_test_set_bucket_budget",
                                             "_test_set_bucket_budget(limit)\n--\n\n"),
    binding::method_noargs<&test_pool_threads>("_test_pool_threads",
                                               "_test_pool_threads()\n--\n\n"),
    binding::method_noargs<&test_last_schedule>("_test_last_schedule",
                                                "_test_last_schedule()\n--\n\n"),
    binding::method<&test_vector_counts>("_test_vector_counts",
                                         "_test_vector_counts(index, field)\n--\n\n"),
    binding::method<&test_delete_without_vector_tombstones>(
        "_test_delete_without_vector_tombstones",
        "_test_delete_without_vector_tombstones(path, first, end)\n--\n\n"),
    binding::kMethodsEnd,
};

}  // namespace

bool add_test_hooks(PyObject* module) {
  return PyModule_AddFunctions(module, test_hook_functions) == 0;
}

}  // namespace kest::python::testing

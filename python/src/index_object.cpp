/*
 * Defines the Python class Index. The static create and open build an engine index and wrap it;
 * every other method first resolves the engine index through receiver, which applies the fork
 * rule, and then converts its arguments. Python values are converted to JSON, or for a simple
 * search straight to a parsed search, while the interpreter lock is held, and only the engine call
 * runs inside allow_threads, so other Python threads go on meanwhile. Engine failures become
 * Python exceptions through to_py_err or to_value_error; a write refused on the thread of the
 * index's active transaction adds its OwnTransactionRefusal hint. IndexAdmin and Transaction
 * objects are given the Python Index itself.
 */
#include "index_object.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "convert/error_map.h"
#include "core/json_reader.h"
#include "convert/json_convert.h"
#include "convert/search_request.h"
#include "convert/write_timeout.h"
#include "fork_rule.h"
#include "index_admin.h"
#include "results/search_results.h"
#include "transaction.h"

namespace kest::python {

namespace {

using binding::FastCall;
using binding::Signature;

// Freeing the object frees the open index, which releases its file locks
// and commits nothing (an index opened before a fork is the parent's, left
// alone in the child). It holds no Python reference, so it takes no part in
// cycle collection.
struct IndexData {
  explicit IndexData(std::unique_ptr<index::Index> opened) : index(std::move(opened)) {}

  // Records the fork generation the index was opened in: in a forked child receiver opens the file
  // again through it, and the parent's index is left undestroyed.
  ForkBound<std::unique_ptr<index::Index>> index;
};

extern binding::Class<IndexData> index_class;

// Every instance method starts here. Null means self is not an Index, or the index could not be
// opened again in a forked child, and in both cases an exception is set.
index::Index* receiver(PyObject* self) {
  IndexData* data = index_class.downcast(self);
  if (data == nullptr) return nullptr;
  return index_in_this_process(data->index);
}

// What each write refused on the thread of the index's active transaction
// tells the caller to do: an addition goes through the transaction, and any
// other change waits until it is over.
constexpr OwnTransactionRefusal kAddRefused{"index.add()", "use txn.add() instead"};
// Each refusal names the call and the way around it; only add and bulk point to the transaction,
// because the other writes cannot be routed through it.
constexpr OwnTransactionRefusal kBulkRefused{"index.bulk()",
                                             "use txn.add() for each document instead"};
constexpr OwnTransactionRefusal kUpdateRefused{"index.update()", "finish the transaction first"};
constexpr OwnTransactionRefusal kDeleteRefused{"index.delete()", "finish the transaction first"};
constexpr OwnTransactionRefusal kDeleteByQueryRefused{"index.delete_by_query()",
                                                      "finish the transaction first"};

// A path as a message shows it: bytes paths need not be UTF-8, and a
// warning's text must be; bytes that are no text read as U+FFFD.
std::string shown_path(const std::string& path) {
  // The "replace" handler turns each invalid byte sequence into U+FFFD instead of failing; any
  // other decode failure is cleared and the path shown as "?", so building the warning message
  // never raises on its own.
  binding::Ref text = binding::Ref::steal(
      PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
  if (!text) {
    PyErr_Clear();
    return "?";
  }
  return binding::utf8_or_placeholder(text.get());
}

// The settings create and open apply after the file is ready, converted
// before it is touched so that a bad value leaves no file behind.
struct OpenSettings {
  // Empty when the argument was not given, which leaves the engine's own setting in place (64 MiB
  // and 5 seconds by the docstrings).
  std::optional<uint64_t> memory_budget;
  std::optional<storage::Duration> write_timeout;
};

// Nullopt with the converter's exception set when a given value does not convert. memory_budget is
// checked first, so when both values are bad its error is the one raised.
std::optional<OpenSettings> convert_settings(PyObject* memory_budget, PyObject* write_timeout) {
  OpenSettings settings;
  if (binding::given(memory_budget)) {
    settings.memory_budget = binding::arg_u64(memory_budget, "memory_budget");
    if (!settings.memory_budget) return std::nullopt;
  }
  if (binding::given(write_timeout)) {
    settings.write_timeout = arg_write_timeout(write_timeout, "write_timeout");
    if (!settings.write_timeout) return std::nullopt;
  }
  return settings;
}

// Applies the settings and wraps the open index in a new Index object.
PyObject* wrap_opened(std::unique_ptr<index::Index> opened, const OpenSettings& settings) {
  // The reference is taken before opened is moved into the new object, and both setters run in one
  // allow_threads block without the interpreter lock.
  index::Index& engine = *opened;
  binding::allow_threads([&] {
    if (settings.memory_budget) engine.set_memory_budget(*settings.memory_budget);
    if (settings.write_timeout) engine.set_write_timeout(*settings.write_timeout);
  });
  return index_class.create(std::move(opened));
}

// Sets the handle's write timeout when the argument was given; false with
// an exception set when it has no duration.
bool apply_write_timeout(index::Index& engine, PyObject* write_timeout) {
  // Called before the document is converted, so a bad timeout fails the call before any work on
  // the document, and a good one is in force even if the document is then refused.
  if (!binding::given(write_timeout)) return true;
  std::optional<storage::Duration> timeout = arg_write_timeout(write_timeout, "write_timeout");
  if (!timeout) return false;
  binding::allow_threads([&] { engine.set_write_timeout(*timeout); });
  return true;
}

// Only path is required; mapping, memory_budget and write_timeout may be omitted, as the given()
// checks below expect.
constexpr Signature<4> kCreate{
    "Index.create", {"path", "mapping", "memory_budget", "write_timeout"}, 1};

PyObject* index_create(PyObject* /*static*/, const FastCall& call) {
  auto args = binding::match(kCreate, call);
  if (!args) return nullptr;
  auto [path_arg, mapping_arg, budget_arg, timeout_arg] = *args;
  // Path and settings are converted before the mapping and before the engine creates anything, so
  // an argument error leaves no file behind.
  std::optional<std::string> path = binding::arg_path(path_arg, "path");
  if (!path) return nullptr;
  std::optional<OpenSettings> settings = convert_settings(budget_arg, timeout_arg);
  if (!settings) return nullptr;

  // Without a mapping, body stays empty and Index::create makes an index whose fields are mapped
  // dynamically.
  std::optional<json::Value> body;
  if (binding::given(mapping_arg)) {
    body = py_to_json(mapping_arg, JsonUse::Request);
    if (!body) return nullptr;
  }
  Result<std::unique_ptr<index::Index>> created = binding::allow_threads([&] {
    return body ? index::Index::create_from_json(*path, *body) : index::Index::create(*path);
  });
  // Only an InvalidQuery error when a mapping was given gets the "invalid mapping: " prefix as
  // ValueError; the same kind without a mapping, and every other kind, go through to_py_err.
  if (!created && body && created.error().kind() == ErrorKind::InvalidQuery) {
    return binding::raise(PyExc_ValueError, "invalid mapping: " + created.error().display());
  }
  if (!created) return to_py_err(created.error());
  return wrap_opened(std::move(*created), *settings);
}

constexpr Signature<3> kOpen{"Index.open", {"path", "memory_budget", "write_timeout"}, 1};

// Same order as create: arguments and settings first, then the open without the interpreter lock,
// then the settings applied to the opened index.
PyObject* index_open(PyObject* /*static*/, const FastCall& call) {
  auto args = binding::match(kOpen, call);
  if (!args) return nullptr;
  auto [path_arg, budget_arg, timeout_arg] = *args;
  std::optional<std::string> path = binding::arg_path(path_arg, "path");
  if (!path) return nullptr;
  std::optional<OpenSettings> settings = convert_settings(budget_arg, timeout_arg);
  if (!settings) return nullptr;
  Result<std::unique_ptr<index::Index>> opened =
      binding::allow_threads([&] { return index::Index::open(*path); });
  if (!opened) return to_py_err(opened.error());
  // Read before opened is moved into the new Index object, since the pointer is empty after the
  // move.
  const bool fell_back = (*opened)->opened_previous_commit();
  PyObject* index = wrap_opened(std::move(*opened), *settings);
  // Null here means wrapping failed with an exception set; an open that loaded the last commit
  // returns at once without a warning.
  if (index == nullptr || !fell_back) return index;
  // The open succeeded, but the last commit is gone: the caller must hear of
  // it. A warning turned into an error fails the open (the handle closes).
  const std::string message = "index file '" + shown_path(*path) +
                              "': the last commit's metadata failed its checksum and the "
                              "previous commit was loaded";
  // PyErr_WarnEx returns negative with the exception already set; stacklevel 1 attributes the
  // warning to the Python line that called open. The new Index is released before the exception
  // propagates.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) {
    Py_DECREF(index);
    return nullptr;
  }
  return index;
}

constexpr Signature<2> kAdd{"Index.add", {"doc", "write_timeout"}, 1};

// receiver runs before argument matching, so in a forked child the file is opened again even when
// the arguments are then refused.
PyObject* index_add(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kAdd, call);
  if (!args) return nullptr;
  // The timeout is set first, so it stays set even when the document fails.
  if (!apply_write_timeout(*engine, (*args)[1])) return nullptr;
  std::optional<json::Value> doc = py_to_json((*args)[0], JsonUse::Document);
  if (!doc) return nullptr;
  Result<void> added = binding::allow_threads([&] { return engine->add(*doc); });
  // kAddRefused supplies the hint ("use txn.add() instead") when the engine refuses the add on the
  // thread of this index's active transaction.
  if (!added) return to_py_err(added.error(), kAddRefused);
  Py_RETURN_NONE;
}

constexpr Signature<2> kBulk{"Index.bulk", {"docs", "write_timeout"}, 1};

PyObject* index_bulk(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kBulk, call);
  if (!args) return nullptr;
  if (!apply_write_timeout(*engine, (*args)[1])) return nullptr;
  PyObject* docs = (*args)[0];
  // Only a list (PyList_Check) is accepted, not a tuple or other sequence. The check follows the
  // timeout, so a given timeout stays set even when docs is refused.
  if (!PyList_Check(docs)) {
    return binding::raise(PyExc_ValueError, "bulk() requires a list of documents");
  }
  std::vector<json::Value> values;
  // The length is read on every step: converting an element can run Python
  // code (a mapping's keys()) that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(docs); ++i) {
    // Borrowing through Ref keeps a reference of its own, so the item stays alive while its
    // conversion runs Python code that might remove it from the list.
    binding::Ref item = binding::Ref::borrow(PyList_GetItem(docs, i));
    if (!item) return nullptr;
    Result<json::Value> value = to_json(item.get(), JsonUse::Document);
    if (!value) {
      // The prefix names the failing position: the fourth element gives "bulk item 3: ...".
      // Nothing has reached the engine yet, so nothing is written.
      return to_conversion_error(value.error(), "bulk item " + std::to_string(i) + ": ");
    }
    values.push_back(std::move(*value));
  }
  // Every document is converted before the one engine call, so the bulk commits once; values is
  // moved into it.
  Result<json::Value> summary =
      binding::allow_threads([&] { return engine->bulk(std::move(values)); });
  if (!summary) return to_py_err(summary.error(), kBulkRefused);
  // The engine's summary ({"took": ..., "count": ...} by the docstring) is converted back to a
  // Python value.
  return json_to_py(*summary);
}

PyObject* index_admin(PyObject* self) {
  // receiver runs first, so admin fails on a non-Index, or in a forked child that cannot open the
  // file again. The IndexAdmin keeps self, not the engine index, and resolves it again on each
  // call.
  if (receiver(self) == nullptr) return nullptr;
  return new_index_admin(self);
}

constexpr Signature<2> kSearch{"Index.search", {"query", "size"}, 1};

// The request itself, or what its callable model_dump() returns (a pydantic
// model, for one). A failing attribute lookup means there is no model_dump;
// an exception raised by model_dump() itself propagates.
binding::Ref request_object(PyObject* query) {
  // A plain dict has no such method; asking would build and drop an
  // AttributeError on every search, with the interpreter lock held.
  if (PyDict_CheckExact(query)) return binding::Ref::borrow(query);
  // Any lookup failure, AttributeError or another, is cleared and the object is used as given.
  binding::Ref dump = binding::Ref::steal(PyObject_GetAttrString(query, "model_dump"));
  if (!dump) {
    PyErr_Clear();
    return binding::Ref::borrow(query);
  }
  // A model_dump attribute that is not callable is ignored: the object itself is the request.
  if (!PyCallable_Check(dump.get())) return binding::Ref::borrow(query);
  binding::Ref dumped = binding::Ref::steal(PyObject_CallNoArgs(dump.get()));
  // A failing model_dump() leaves dumped null; ensure_error_set makes sure that null comes with an
  // exception for index_search to return.
  if (!dumped) binding::ensure_error_set();
  return dumped;
}

// A size passed beside a request that gives its own: the request's would
// win, and the caller's value would go unused without a word. Equal ones
// are one size; a request size the parser refuses is left to it. False
// with ValueError set when they differ.
bool same_size(const std::optional<exec::SearchExpression>& simple,
               const std::optional<json::Value>& request, uint64_t size) {
  // own is the request's size: the simple read's, or the top-level "size" of an object request. A
  // non-object request, or a "size" that non_negative_integer refuses, leaves it empty for the
  // parser. When simple is empty, request is always set, because index_search returns before this
  // call if the conversion fails.
  std::optional<uint64_t> own;
  if (simple) {
    own = simple->size;
  } else if (const json::Object* object = request->if_object()) {
    if (const json::Value* member = object->if_contains("size")) {
      own = json::non_negative_integer(*member);
    }
  }
  // A simple read without a "size" got size itself as its default, so it passes here. With size=20
  // and {"size": 5} the call raises "search: size=20 and the request's \"size\": 5 differ: give
  // the size in one place".
  if (!own || *own == size) return true;
  binding::raise(PyExc_ValueError, "search: size=" + std::to_string(size) +
                                       " and the request's \"size\": " + std::to_string(*own) +
                                       " differ: give the size in one place");
  return false;
}

PyObject* index_search(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kSearch, call);
  if (!args) return nullptr;
  // The default of 10 applies only when size is not passed; same_size runs only for a passed size,
  // so the default never conflicts with a request's own size.
  uint64_t size = 10;
  if ((*args)[1] != nullptr) {
    auto given = binding::arg_u64((*args)[1], "size");
    if (!given) return nullptr;
    size = *given;
  }
  // query may be a new object returned by model_dump(); the Ref owns it for the rest of the call.
  binding::Ref query = request_object((*args)[0]);
  if (!query) return nullptr;
  // A simple request is read straight into its parsed form; any other is
  // converted to JSON for the engine's parser.
  std::optional<exec::SearchExpression> simple = read_simple_search(query.get(), size);
  std::optional<json::Value> request;
  if (!simple) {
    request = py_to_json(query.get(), JsonUse::Request);
    if (!request) return nullptr;
  }
  // Checked after both reads, so a request the JSON conversion refuses reports that error and not
  // a size conflict.
  if ((*args)[1] != nullptr && !same_size(simple, request, size)) return nullptr;
  // The facade parses the whole request with the search, outside the
  // interpreter lock that concurrent searches share.
  Result<exec::results::SearchResults> found = binding::allow_threads([&] {
    // A simple request names neither "_source" nor "fields".
    return simple ? engine->search(std::move(*simple)) : engine->search(std::move(*request), size);
  });
  if (!found) return to_py_err(found.error());
  // The results object takes ownership of the found results, so their later reads happen through
  // it.
  return new_search_results(std::move(*found));
}

constexpr Signature<1> kCount{"Index.count", {"query"}, 1};

PyObject* index_count(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kCount, call);
  if (!args) return nullptr;
  // count takes a query clause, not a whole request, so it skips the simple-search path and the
  // size check. Every engine error becomes ValueError through to_value_error.
  std::optional<json::Value> query = py_to_json((*args)[0], JsonUse::Request);
  if (!query) return nullptr;
  Result<uint64_t> count = binding::allow_threads([&] { return engine->count(*query); });
  if (!count) return to_value_error(count.error());
  return PyLong_FromUnsignedLongLong(*count);
}

constexpr Signature<1> kDeleteByQuery{"Index.delete_by_query", {"query"}, 1};

PyObject* index_delete_by_query(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kDeleteByQuery, call);
  if (!args) return nullptr;
  std::optional<json::Value> query = py_to_json((*args)[0], JsonUse::Request);
  if (!query) return nullptr;
  // Runs the delete and its commit without the interpreter lock; the count returned is the number
  // of documents deleted.
  Result<uint64_t> deleted =
      binding::allow_threads([&] { return engine->delete_by_query(*query); });
  // kDeleteByQueryRefused adds the "finish the transaction first" hint when the delete is refused
  // on the thread of an active transaction.
  if (!deleted) return to_value_error(deleted.error(), kDeleteByQueryRefused);
  return PyLong_FromUnsignedLongLong(*deleted);
}

constexpr Signature<1> kGet{"Index.get", {"id"}, 1};

PyObject* index_get(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kGet, call);
  if (!args) return nullptr;
  // A non-string id fails in arg_str before the engine is asked.
  auto id = binding::arg_str((*args)[0], "id");
  if (!id) return nullptr;
  Result<std::optional<json::Value>> found =
      binding::allow_threads([&] { return engine->get(*id); });
  if (!found) return to_py_err(found.error());
  // An absent id gives None rather than an exception.
  if (!*found) Py_RETURN_NONE;
  json::Object doc;
  // The result echoes the requested id beside the stored source: get("1") returns {"_id": "1",
  // "_source": {...}}, with the source moved out of found.
  doc["_id"] = json::String(id->data(), id->size());
  doc["_source"] = std::move(**found);
  return json_to_py(doc);
}

// delete, update, count and delete_by_query report every engine error as
// ValueError with its display text, a held write lock or an I/O failure
// included.

constexpr Signature<1> kDelete{"Index.delete", {"id"}, 1};

PyObject* index_delete(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kDelete, call);
  if (!args) return nullptr;
  auto id = binding::arg_str((*args)[0], "id");
  if (!id) return nullptr;
  Result<bool> deleted = binding::allow_threads([&] { return engine->delete_by_id(*id); });
  if (!deleted) return to_value_error(deleted.error(), kDeleteRefused);
  // True when a document with that id existed and was deleted, False when none matched.
  return PyBool_FromLong(*deleted ? 1 : 0);
}

// Both id and doc are required.
constexpr Signature<2> kUpdate{"Index.update", {"id", "doc"}, 2};

PyObject* index_update(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kUpdate, call);
  if (!args) return nullptr;
  auto id = binding::arg_str((*args)[0], "id");
  if (!id) return nullptr;
  // The id is checked before the document is converted, so a bad id fails without converting doc.
  std::optional<json::Value> doc = py_to_json((*args)[1], JsonUse::Document);
  if (!doc) return nullptr;
  Result<bool> updated = binding::allow_threads([&] { return engine->update(*id, *doc); });
  if (!updated) return to_value_error(updated.error(), kUpdateRefused);
  // False means no document had that id and nothing changed.
  return PyBool_FromLong(*updated ? 1 : 0);
}

PyObject* index_buffered_doc_count(PyObject* self) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  // Read without the interpreter lock; the count is an unsigned 32-bit value.
  uint32_t count = binding::allow_threads([&] { return engine->buffered_doc_count(); });
  return PyLong_FromUnsignedLong(count);
}

PyObject* index_mapping(PyObject* self) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  // The engine builds the mapping without the interpreter lock; the Python conversion happens
  // afterwards with it held.
  json::Value mapping = binding::allow_threads([&] { return engine->mapping_json(); });
  return json_to_py(mapping);
}

constexpr Signature<1> kSetWriteTimeout{"Index.set_write_timeout", {"timeout_secs"}, 0};

PyObject* index_set_write_timeout(PyObject* self, const FastCall& call) {
  index::Index* engine = receiver(self);
  if (engine == nullptr) return nullptr;
  auto args = binding::match(kSetWriteTimeout, call);
  if (!args) return nullptr;
  // Omitting the argument resets the handle to storage::kDefaultWriteTimeout rather than keeping
  // the current one, unlike add and bulk, where an omitted write_timeout changes nothing.
  storage::Duration timeout = storage::kDefaultWriteTimeout;
  if ((*args)[0] != nullptr) {
    std::optional<storage::Duration> given = arg_write_timeout((*args)[0], "timeout_secs");
    if (!given) return nullptr;
    timeout = *given;
  }
  binding::allow_threads([&] { engine->set_write_timeout(timeout); });
  Py_RETURN_NONE;
}

PyObject* index_transaction(PyObject* self) {
  if (receiver(self) == nullptr) return nullptr;
  // new_transaction is given self, the Python Index, not the engine index.
  return new_transaction(self);
}

constexpr const char* kIndexDoc =
    "An index stored in one file: create or open it, add documents, search.\n"
    "\n"
    "Every write commits before it returns, so what was added is durable and\n"
    "searchable at once. Several processes may open one file; one of them\n"
    "writes at a time. An Index may be shared between threads, and a process\n"
    "forked after it was opened may go on using it: there it opens the file\n"
    "again on first use, with its own locks.\n"
    "\n"
    "With an explicit mapping:\n"
    "\n"
    "    index = Index.create(\"books.kest\", mapping={\n"
    "        \"properties\": {\n"
    "            \"title\": {\"type\": \"text\"},\n"
    "            \"genre\": {\"type\": \"keyword\"},\n"
    "        }\n"
    "    })\n"
    "    index.add({\"_id\": \"1\", \"title\": \"The Left Hand of Darkness\", \"genre\": \"sf\"})\n"
    "    for hit in index.search({\"query\": {\"match\": {\"title\": \"darkness\"}}}).hits:\n"
    "        print(hit.id, hit.score, hit.source)\n"
    "\n"
    "Fully dynamic (fields are mapped as documents bring them):\n"
    "\n"
    "    index = Index.create(\"notes.kest\")\n"
    "    index.bulk([{\"text\": \"first note\"}, {\"text\": \"second note\", \"stars\": 3}])\n"
    "\n"
    "Reopening an existing file:\n"
    "\n"
    "    index = Index.open(\"books.kest\")\n"
    "    index.count({\"term\": {\"genre\": \"sf\"}})";

// create and open are METH_STATIC and ignore their first argument; every other method resolves
// self through receiver.
PyMethodDef kIndexMethods[] = {
    binding::method<&index_create>(
        "create",
        "create(path, mapping=None, memory_budget=None, write_timeout=None)\n--\n\n"
        "Create a new index file at path (it must not exist) and return it open.\n"
        "path is a str, bytes or path-like object (a pathlib.Path), as open() takes.\n\n"
        "mapping is a properties object, or an object with \"mappings\" and\n"
        "optionally \"settings\" (analysis); without one, fields are mapped\n"
        "dynamically. memory_budget is how many bytes of buffered documents the\n"
        "writer holds before it writes a segment (64 MiB by default); write_timeout\n"
        "is how many seconds one write may wait for other processes in all (5 by\n"
        "default). Raises ValueError \"invalid mapping: ...\" for a mapping the\n"
        "engine refuses.",
        METH_STATIC),
    binding::method<&index_open>(
        "open",
        "open(path, memory_budget=None, write_timeout=None)\n--\n\n"
        "Open an existing index file; path, memory_budget and write_timeout as\n"
        "for create(). Raises RuntimeError for a missing or unreadable file and\n"
        "ValueError for one that is not an index file or is damaged. Issues a\n"
        "RuntimeWarning when the last commit's metadata is damaged and the\n"
        "previous commit was loaded instead (the last commit is lost).",
        METH_STATIC),
    binding::method<&index_add>(
        "add",
        "add($self, doc, write_timeout=None)\n--\n\n"
        "Add one document (a dict; its \"_id\" is generated when absent) and commit.\n\n"
        "A document may take at most 64 MiB (67108864 bytes) as compact JSON; a\n"
        "larger one, or one holding a NaN or infinite float, raises ValueError.\n"
        "write_timeout, when given, becomes this handle's write timeout for this\n"
        "and every later write. Waits while\n"
        "another thread's transaction is active. When it fails (a refused\n"
        "document, another writer holding the lock past the timeout), nothing\n"
        "of the document stays behind: the call can be repeated."),
    binding::method<&index_bulk>(
        "bulk",
        "bulk($self, docs, write_timeout=None)\n--\n\n"
        "Add a list of documents in order and commit once.\n\n"
        "Returns {\"took\": milliseconds, \"count\": documents}. Each document may\n"
        "take at most 64 MiB (67108864 bytes) as compact JSON. A document the\n"
        "engine refuses raises ValueError \"bulk item {i}: ...\"; then, as when\n"
        "the commit fails, nothing of the call is committed or stays behind."),
    binding::method<&index_search>(
        "search",
        "search($self, query, size=10)\n--\n\n"
        "Search the committed documents and return a SearchResults.\n\n"
        "query is a search request (with \"query\", \"size\", \"from\", \"sort\",\n"
        "\"_source\", \"fields\", ...), a bare query, or any object with a\n"
        "model_dump() method returning one. size applies when the request has no\n"
        "\"size\" of its own; passed beside a different one, it is refused\n"
        "(ValueError). A request may take at most 16 MiB (16777216 bytes)\n"
        "as compact JSON and hold no NaN or infinite float (ValueError)."),
    binding::method<&index_get>(
        "get",
        "get($self, id)\n--\n\n"
        "The document whose _id is id as {\"_id\": id, \"_source\": source}, or None."),
    binding::method<&index_delete>(
        "delete",
        "delete($self, id)\n--\n\n"
        "Delete the document whose _id is id, with its nested documents, and\n"
        "commit. Returns True when one was found. Every failure is ValueError."),
    binding::method<&index_update>(
        "update",
        "update($self, id, doc)\n--\n\n"
        "Replace the document whose _id is id by its stored source with the\n"
        "top-level keys of doc set, and commit. Returns False, changing nothing,\n"
        "when no document has that id. Every failure is ValueError."),
    binding::method<&index_delete_by_query>(
        "delete_by_query",
        "delete_by_query($self, query)\n--\n\n"
        "Delete every document the query (a query clause, as under \"query\" in a\n"
        "search) matches, and commit. Returns the number deleted. Every failure\n"
        "is ValueError."),
    binding::method<&index_count>(
        "count",
        "count($self, query)\n--\n\n"
        "The number of committed documents the query (a query clause) matches.\n"
        "Every failure is ValueError."),
    binding::method_noargs<&index_buffered_doc_count>(
        "buffered_doc_count",
        "buffered_doc_count($self)\n--\n\n"
        "The number of documents the writer holds that are not committed yet."),
    binding::method_noargs<&index_mapping>(
        "mapping",
        "mapping($self)\n--\n\n"
        "The mapping as of the last commit: {\"mappings\": ...}, with \"settings\"\n"
        "when the index has analysis settings."),
    binding::method<&index_set_write_timeout>(
        "set_write_timeout",
        "set_write_timeout($self, timeout_secs=5.0)\n--\n\n"
        "Set how many seconds one write of this handle may wait for other\n"
        "processes in all (for the write lock, for them to close the file at its\n"
        "commit, queued behind a write of this process waiting for them) before it\n"
        "fails. Lasts until set again; not stored in the file."),
    binding::method_noargs<&index_transaction>(
        "transaction",
        "transaction($self)\n--\n\n"
        "A new Transaction on this index, to be entered with a with statement."),
    binding::kMethodsEnd,
};

PyGetSetDef kIndexGetSet[] = {
    binding::getter<&index_admin>(
        "admin",
        "A new IndexAdmin for this index. Segment-level maintenance lives there\n"
        "rather than on Index."),
    binding::kGetSetEnd,
};

// The Python type kest.Index; index_class_def and engine_index expose it outside this file.
binding::Class<IndexData> index_class({
    .name = "kest.Index",
    .doc = kIndexDoc,
    .methods = kIndexMethods,
    .getset = kIndexGetSet,
});

}  // namespace

binding::ClassDef& index_class_def() { return index_class; }

// Lets other objects (IndexAdmin, for one) resolve an Index's engine index under the same fork
// rule as Index's own methods: null with an exception set on failure.
index::Index* engine_index(PyObject* object) { return receiver(object); }

}  // namespace kest::python

/*
 * Wraps an engine highlight span as the Python Highlight type. Each object keeps its own
 * HighlightData, and its getters read the text and the three unsigned offsets straight from that.
 * highlight_class ties the getters, the repr and the comparison slot together. new_highlight and
 * spans_to_py_list are how other C++ code makes instances; the second fills a list in span order.
 * Every slot first downcasts self through highlight_class and returns null when that fails.
 */
#include "results/highlight.h"

#include <string>
#include <utility>

#include "binding/entry.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "results/quoted.h"

namespace kest::python {

namespace {

using exec::highlight::Highlight;

// Immutable once created, so any thread may read it.
struct HighlightData {
  explicit HighlightData(Highlight of) : span(std::move(of)) {}
  Highlight span;
};

// Declared ahead because the slot functions below name highlight_class, and its definition further
// down names those functions in turn.
extern binding::Class<HighlightData> highlight_class;

PyObject* highlight_text(PyObject* self) {
  HighlightData* data = highlight_class.downcast(self);
  if (data == nullptr) return nullptr;
  const std::string& text = data->span.text;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// One getter serves start, end and element. Member points at a uint64_t field of Highlight, so
// each instantiation reads that one field and returns it as a non-negative Python int.
template <uint64_t Highlight::*Member>
PyObject* highlight_number(PyObject* self) {
  HighlightData* data = highlight_class.downcast(self);
  if (data == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(data->span.*Member);
}

PyObject* highlight_repr(PyObject* self) {
  HighlightData* data = highlight_class.downcast(self);
  if (data == nullptr) return nullptr;
  const Highlight& h = data->span;
  // For a span with text a"b, start 3, end 6 and element 0, the result is Highlight(text="a\"b",
  // start=3, end=6, element=0): quoted adds the surrounding quotes and escapes the inner one.
  const std::string text = "Highlight(text=" + quoted(h.text) +
                           ", start=" + std::to_string(h.start) +
                           ", end=" + std::to_string(h.end) +
                           ", element=" + std::to_string(h.element) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Equality by value; other comparisons, and comparison with anything else,
// are left to Python (NotImplemented), so ordering raises TypeError. Having
// __eq__ without __hash__ makes the objects unhashable, as values that
// compare by content should be.
PyObject* highlight_richcompare(PyObject* self, PyObject* other, int op) {
  HighlightData* data = highlight_class.downcast(self);
  if (data == nullptr) return nullptr;
  PyTypeObject* type = highlight_class.type();
  if (type == nullptr) return nullptr;
  // An object that is not a Highlight (or a subclass) gets NotImplemented, so Python tries the
  // reflected operation and == falls back to identity.
  if (!PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
  // Py_NE is answered by calling back into the comparison with Py_EQ. Because
  // PyObject_RichCompareBool first checks identity, x != x is False without comparing content.
  if (op == Py_NE) {
    // The negation of == as Python evaluates it.
    const int equal = PyObject_RichCompareBool(self, other, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(!equal);
  }
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  // The type check above is what allows reading other's payload directly. Equality is Highlight's
  // own operator==, so text, offsets and element are all compared.
  return PyBool_FromLong(data->span == binding::payload<HighlightData>(other).span);
}

PyGetSetDef kHighlightGetSet[] = {
    binding::getter<&highlight_text>("text", "The substring of the field text that matched."),
    binding::getter<&highlight_number<&Highlight::start>>(
        "start", "Byte offset in the field text where the match starts."),
    binding::getter<&highlight_number<&Highlight::end>>(
        "end", "Byte offset where the match ends (exclusive)."),
    binding::getter<&highlight_number<&Highlight::element>>(
        "element",
        "0 for a scalar field, the array index of the matched value for a multi-valued\n"
        "one; start and end are relative to that element."),
    binding::kGetSetEnd,
};

binding::Class<HighlightData> highlight_class({
    .name = "kest.Highlight",
    .doc = "One match of a query's terms in a hit's stored field text, as returned by\n"
           "SearchHit.highlight and SearchHit.highlight_with_config. Offsets are UTF-8\n"
           "byte offsets into the text of its element: "
           "text.encode()[start:end].decode() == highlight.text.",
    .getset = kHighlightGetSet,
    .slots = {binding::slot<&highlight_repr>(Py_tp_repr),
              binding::slot<&highlight_richcompare>(Py_tp_richcompare)},
});

}  // namespace

binding::ClassDef& highlight_class_def() { return highlight_class; }

PyObject* new_highlight(const Highlight& span) { return highlight_class.create(span); }

PyObject* spans_to_py_list(std::span<const Highlight> spans) {
  // The list starts with empty slots that the loop fills in order. If one item fails, the Ref
  // drops the partly filled list on return.
  binding::Ref list = binding::Ref::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    PyObject* item = new_highlight(spans[i]);
    if (item == nullptr) return nullptr;
    // The index is always within the new list's size, so this set only hands over ownership of
    // item.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace kest::python

/*
 * Builds the text of each input error and leaves it pending as a Python exception, so a caller has
 * only to return its failure value. The raise_bad_id overloads for a 64-bit id and for a Python
 * object turn the id into text and end in the const char* one, which composes the message.
 * name_conversion_error works the other way round: it starts from a pending exception and replaces
 * it with one that names the argument and position.
 */
#include "bridge/input_errors.hpp"

#include "common/entry_point.hpp"
#include "common/pyref.hpp"
#include "core/text.hpp"

namespace merovant {

namespace {

std::string position_text(Py_ssize_t position) { return with_separators(static_cast<std::uint64_t>(position)); }

void set_value_error(const std::string& text) noexcept { PyErr_SetString(PyExc_ValueError, text.c_str()); }

constexpr const char* kLength = "group_ids and values must have the same length (";

constexpr const char* kMissingLabel =
    "; code -1 marks a missing label of the categorical: drop those rows or add a category for them";

constexpr const char* kLabels =
    " (group ids are integers from 0: for labels use merovant.KeyedStreamStats, or number them with a "
    "pandas Categorical and pass its codes)";

}  // namespace

void raise_length_mismatch(Py_ssize_t ids, Py_ssize_t values) noexcept {
    guarded([&] { set_value_error(kLength + position_text(ids) + " and " + position_text(values) + ")"); });
}

void raise_ended(const char* shorter, Py_ssize_t position) noexcept {
    guarded([&] {
        set_value_error(kLength + std::string(shorter) + " ended at position " + position_text(position) + ")");
    });
}

void raise_bad_id(const char* id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept {
    guarded([&] {
        const std::string id_text(id);
        std::string text = "group id " + id_text + " at position " + position_text(position) + " is out of range [0, " +
                           std::to_string(n_groups) + ")";
        if (codes && id_text == "-1") text += kMissingLabel;
        set_value_error(text);
    });
}

void raise_bad_id(std::int64_t id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept {
    guarded([&] { raise_bad_id(std::to_string(id).c_str(), position, n_groups, codes); });
}

void raise_bad_id(PyObject* id, Py_ssize_t position, std::int64_t n_groups, bool codes) noexcept {
    // The PyRef must outlive t, which points into the string it owns. If str() or the UTF-8
    // conversion fails, that error stays pending instead.
    PyRef text = PyRef::steal(PyObject_Str(id));
    const char* t = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (t != nullptr) raise_bad_id(t, position, n_groups, codes);
}

void name_conversion_error(const char* role, Py_ssize_t position, PyObject* item) noexcept {
    PyObject* const kinds[] = {PyExc_ValueError, PyExc_TypeError, PyExc_OverflowError};
    PyObject* kind = nullptr;
    for (PyObject* k : kinds) {
        if (PyErr_ExceptionMatches(k)) kind = k;
    }
    if (kind == nullptr) return;
    PyObject* original = PyErr_GetRaisedException();
    // Only the plain types are renamed: a subclass may carry more than its text.
    if (Py_TYPE(original) != reinterpret_cast<PyTypeObject*>(kind)) {
        // A UnicodeDecodeError, for example, matches ValueError above but goes back unchanged
        // here.
        PyErr_SetRaisedException(original);
        return;
    }
    PyRef text = PyRef::steal(PyObject_Str(original));
    const char* said = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (said == nullptr) {
        // Drops the error from the failed str() so that the original is the one reported.
        PyErr_Clear();
        PyErr_SetRaisedException(original);
        return;
    }
    const bool label = std::string(role) == "group_ids" && PyUnicode_Check(item) && kind == PyExc_ValueError;
    guarded([&] {
        std::string message = std::string(role) + " at position " + position_text(position) + ": " + said;
        if (label) message += kLabels;
        PyErr_SetString(kind, message.c_str());
    });
    // Takes whatever the block above left pending, a MemoryError included, so the original is
    // chained as its cause either way.
    PyObject* renamed = PyErr_GetRaisedException();
    PyException_SetCause(renamed, original);  // steals original
    PyErr_SetRaisedException(renamed);
}

}  // namespace merovant

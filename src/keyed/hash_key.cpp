/*
 * Sets the process-wide key that table keys are hashed with, and reports how one table's keys
 * spread under it. The environment variable decides: a decimal seed gives a repeatable key, while
 * an unset or empty variable or "random" draws the key from the system. module_exec calls the
 * initialiser before it creates the table type, so the key is in place before a table can be made.
 */
#include "keyed/hash_key.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/pyref.hpp"
#include "core/keyed/key_hash.hpp"
#include "keyed/table_object.hpp"

namespace merovant {

namespace {

constexpr const char* kSeedVariable = "MEROVANT_HASH_SEED";

// A decimal integer from 0 to 2^64 - 1, nothing else.
bool parse_seed(const char* text, std::uint64_t* seed) noexcept {
    // strtoull itself skips leading blanks and takes a sign, so "-1" would be read as
    // 18446744073709551615; asking for a digit first refuses both, and the empty string too.
    if (*text < '0' || *text > '9') return false;
    // strtoull reports overflow through errno and does not clear it on success, so an error left
    // by an earlier call would look like one of this number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *seed = v;
    return true;
}

}  // namespace

bool keyed_init_hash_key() noexcept {
    const char* text = std::getenv(kSeedVariable);
    if (text != nullptr && *text != '\0' && std::strcmp(text, "random") != 0) {
        std::uint64_t seed = 0;
        if (!parse_seed(text, &seed)) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be \"random\" or an integer from 0 to 18446744073709551615, not '%s'", kSeedVariable,
                         text);
            return false;
        }
        keyed::process_hash_key = keyed::hash_key_from_seed(seed);
        return true;
    }
    if (!keyed::random_hash_key(&keyed::process_hash_key)) {
        PyErr_SetString(PyExc_OSError, "the system's randomness could not be read for the key hash of merovant._keyed");
        return false;
    }
    return true;
}

PyObject* keyed_hash_spread(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1 || !PyObject_TypeCheck(args[0], keyed_type())) {
        PyErr_SetString(PyExc_TypeError, "_hash_spread(table)");
        return nullptr;
    }
    KeyedObject* t = as_keyed(args[0]);
    keyed::HashSpread spread{{}, 0};
    {
        Locked section(t->lock);
        if (t->table == nullptr) return Py_BuildValue("(Oi)", Py_None, 0);
        try {
            // The counts are copied out under the lock; the result's tuple is built from the copy
            // after it.
            spread = t->table->hash_spread();
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
    }
    PyRef parts = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(spread.part_keys.size())));
    if (!parts) return nullptr;
    for (std::size_t p = 0; p < spread.part_keys.size(); ++p) {
        PyObject* n = PyLong_FromLongLong(spread.part_keys[p]);
        if (n == nullptr) return nullptr;
        PyTuple_SET_ITEM(parts.get(), static_cast<Py_ssize_t>(p), n);
    }
    return Py_BuildValue("(OL)", parts.get(), static_cast<long long>(spread.most_sharing_top_bits));
}

}  // namespace merovant

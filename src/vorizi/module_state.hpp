// What the module keeps process-wide: one record, filled during execution
// (vorizi/module.cpp) and only read afterwards, so it needs no lock. The module
// declares no per-module state: one interpreter per process may load it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/statistics.hpp"

namespace merovant {

inline constexpr const char* kModuleName = "merovant._vorizi";

// The parameter names of every callable of the module, interned once so that
// keywords match by identity first.
enum class Param : std::uint8_t { values, other, group_ids, n_groups, state };
inline constexpr const char* kParamNames[] = {"values", "other", "group_ids", "n_groups", "state"};
inline constexpr std::size_t kParamCount = std::size(kParamNames);

// compat: execution looks up these builtins and fails with NameError when one
// is missing. Only `object` is used afterwards (the general path's sentinel
// is a new one per call); the others are kept because their lookup is part of
// what an import checks.
inline constexpr const char* kBuiltinNames[] = {"object", "__import__", "enumerate", "Ellipsis", "id"};
inline constexpr std::size_t kBuiltinObject = 0;

struct ModuleState {
    // Recorded by the first creation, for the life of the process.
    std::int64_t first_interpreter = -1;
    // Recorded by execution (strong), dropped when it fails.
    PyObject* module = nullptr;
    PyObject* dict = nullptr;      // the module's namespace (borrowed from it)
    PyObject* builtins = nullptr;  // the builtins module (strong)

    // Kept from the first successful lookup on, across failed executions.
    PyObject* builtin[std::size(kBuiltinNames)] = {};
    PyObject* stat_keys[kStatCount] = {};
    PyObject* params[kParamCount] = {};
    PyObject* zip_longest = nullptr;        // "zip_longest", looked up per call
    PyObject* fillvalue_kwnames = nullptr;  // ("fillvalue",)
};

// The one state of the process.
ModuleState& module_state() noexcept;

inline PyObject* param_name(Param p) noexcept { return module_state().params[static_cast<std::size_t>(p)]; }
inline PyObject* stat_key(int i) noexcept { return module_state().stat_keys[i]; }

// A name looked up at call time in the module's namespace, then among the
// builtins: a new reference, or null with NameError set.
PyObject* lookup_global(PyObject* name) noexcept;

}  // namespace merovant

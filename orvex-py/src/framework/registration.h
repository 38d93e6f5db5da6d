// Module items claim their registration slot by name.
//
// Every class and function of `_orvex` registers a maker under its name while
// the module is loaded (a declared learner class, tool class or module
// function does so through its declaration); module initialisation walks the
// fixed slot order of module.cpp and creates each item whose name has a
// maker. Nothing here is edited when an item is added.
#pragma once

#include <Python.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex::py {

// Returns a new reference to the item (a type object or a built-in function
// bound to `module`).
using ItemMaker = std::function<PyObject*(PyObject* module)>;

// Registers `make` under `name`; kept as a global object beside the item's
// code:  const ModuleItem kCsvLoader{"CsvLoader", make_CsvLoader};
class ModuleItem {
public:
    ModuleItem(const char* name, ItemMaker make);
};

// The item registered under `name` as a new reference, or null when nothing
// claims that name. Two makers for one name violate a precondition.
PyObject* make_module_item(const char* name, PyObject* module);
// Names registered that no slot has made (each one would be missing from
// the module).
std::vector<std::string> module_items_not_made();

}  // namespace orvex::py

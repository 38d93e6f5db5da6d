// The by-name registry of module items (registration.h).
#include "framework/registration.h"

#include <deque>

#include "error.h"
#include "framework/frame.h"

namespace orvex::py {
namespace {

struct Registered {
    std::string name;
    ItemMaker make;
    bool made = false;
};

// Makers register during static initialisation, before Python can take an
// exception, so they only collect; a duplicate is reported when the module is
// initialised.
std::deque<Registered>& registered() {
    static std::deque<Registered> items;
    return items;
}

}  // namespace

ModuleItem::ModuleItem(const char* name, ItemMaker make) { registered().push_back({name, std::move(make)}); }

PyObject* make_module_item(const char* name, PyObject* module) {
    Registered* found = nullptr;
    for (Registered& r : registered()) {
        if (r.name != name) continue;
        if (found) precondition_failed(format("module item {} is declared twice", name));
        found = &r;
    }
    if (!found) return nullptr;
    found->made = true;
    return found->make(module);
}

std::vector<std::string> module_items_not_made() {
    std::vector<std::string> out;
    for (const Registered& r : registered())
        if (!r.made) out.push_back(r.name);
    return out;
}

}  // namespace orvex::py

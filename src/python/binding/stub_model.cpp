/*
 * Builds the stub text of a declared type together with the modules that text needs imported.
 * Nested types recurse through `inner`, and each layer adds its own module to the set.
 */
#include "python/binding/stub_model.hpp"

namespace qv::stubs {

namespace {

TypeExpr scalar(const char* name) { return {std::string("builtins.") + name, {"builtins"}}; }

// Optional around Sequence around Int gives "typing.Optional[typing.Sequence[builtins.int]]" with
// imports {builtins, typing}.
TypeExpr wrap(const TypeDesc& inner, const char* module, const char* open) {
    TypeExpr e = inner.produce();
    e.imports.insert(module);
    e.text = std::string(open) + e.text + "]";
    return e;
}

}  // namespace

TypeExpr TypeDesc::produce() const {
    switch (form) {
        case TypeForm::Int: return scalar("int");
        case TypeForm::Float: return scalar("float");
        case TypeForm::Bool: return scalar("bool");
        case TypeForm::Str: return scalar("str");
        case TypeForm::NoValue: return {"None", {}};
        case TypeForm::Any: return {"typing.Any", {"typing"}};
        case TypeForm::Named: {
            // The function wins over the stored name when both are present.
            const std::string_view n = name_fn ? name_fn() : name;
            return {std::string(n), {std::string(kDescribedModule)}};
        }
        // The three wrapping forms dereference `inner`, so it must be set for them.
        case TypeForm::Optional: return wrap(*inner, "typing", "typing.Optional[");
        case TypeForm::Sequence: return wrap(*inner, "typing", "typing.Sequence[");
        case TypeForm::List: return wrap(*inner, "builtins", "builtins.list[");
    }
    return {"typing.Any", {"typing"}};
}

}  // namespace qv::stubs

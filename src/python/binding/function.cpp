/*
 * Turns a spec's text signature into parameter names and default flags, then uses them to sort a
 * Python call's arguments into slots. The slot order is the signature's order, which the templates
 * in the header rely on when they convert slot by slot to the C++ parameter types. Values of
 * defaults are not kept: an omitted argument stays a null slot, and the conversion turns it into
 * an empty optional.
 */
#include "python/binding/function.hpp"

namespace qv::py {

// For "($self, a, b=1)" this gives names {a, b} and has_default {false, true}. Items are split at
// every comma, so the text of a default must not contain one.
ParsedSignature parse_signature(const FnSpec& spec) {
    ParsedSignature sig;
    sig.display = spec.owner ? fmt::format("{}.{}()", spec.owner, spec.name) : fmt::format("{}()", spec.name);
    std::string_view s = spec.signature;
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') {
        throw qv::Panic(fmt::format("malformed text signature for {}", spec.name));
    }
    s = s.substr(1, s.size() - 2);
    while (!s.empty()) {
        std::size_t comma = s.find(',');
        std::string_view item = s.substr(0, comma);
        s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // "()" leaves nothing to split and so gives no names. The receiver is dropped because it
        // takes no slot.
        if (item.empty() || item == "$self") continue;
        std::size_t eq = item.find('=');
        sig.names.emplace_back(item.substr(0, eq));
        sig.has_default.push_back(eq != std::string_view::npos);
    }
    return sig;
}

const char* make_doc(const FnSpec& spec) {
    // Lives as long as the method table that points at it: the whole process.
    auto* doc = new std::string(fmt::format("{}{}\n--\n\n{}", spec.name, spec.signature, spec.doc));
    return doc->c_str();
}

namespace {

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

// `out` must have room for one pointer per name. The pointers are borrowed from `args` and
// `kwargs`, so those must outlive their use.
void bind_arguments(const ParsedSignature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const std::size_t n = sig.names.size();
    const Py_ssize_t nargs_signed = args ? PyTuple_Size(args) : 0;
    const std::size_t nargs = static_cast<std::size_t>(nargs_signed);
    if (nargs > n) {
        std::size_t required = 0;
        for (bool d : sig.has_default) required += d ? 0 : 1;
        // With "(a, b=1)" and three arguments, required is 1 and n is 2, which reads "takes from 1
        // to 2 positional arguments but 3 were given".
        std::string takes = required == n ? fmt::format("{} positional argument{}", n, n == 1 ? "" : "s")
                                          : fmt::format("from {} to {} positional arguments", required, n);
        raise(PyExc_TypeError, "{} takes {} but {} {} given", sig.display, takes, nargs,
              nargs == 1 ? "was" : "were");
    }
    // Every slot is written, null included, before the keywords are read; the duplicate check
    // below depends on that.
    for (std::size_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;

    if (kwargs && PyDict_Size(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "{} keywords must be strings", sig.display);
            std::string k = to_string(key);
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (sig.names[i] == k) {
                    idx = i;
                    break;
                }
            }
            // idx still equal to n means that no name matched.
            if (idx == n) raise(PyExc_TypeError, "{} got an unexpected keyword argument '{}'", sig.display, k);
            // A filled slot here was given by position as well as by keyword.
            if (out[idx]) raise(PyExc_TypeError, "{} got multiple values for argument '{}'", sig.display, k);
            out[idx] = value;
        }
    }

    // Missing names are collected first so that one error can list them all.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (!out[i] && !sig.has_default[i]) missing.push_back(sig.names[i]);
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, "{} missing {} required positional argument{}: {}", sig.display, missing.size(),
              missing.size() == 1 ? "" : "s", quoted_list(missing));
    }
}

}  // namespace qv::py

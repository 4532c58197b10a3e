#include "kit.hpp"

#include <cstddef>
#include <new>

namespace kit {

namespace {

struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* annotations;
    PyObject* globals;
    PyObject* owner;
    PyObject* signature;      // set explicitly through __signature__
    PyObject* own_signature;  // built from the parameters on first use
    PyObject* weakreflist;
    Spec* spec;
};

PyTypeObject* function_type();

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// Turns any C++ exception leaving a body into the pending Python error.
void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

std::string qualname_of(FunctionObject* f) {
    PyObject* q = f->qualname;
    if (q && PyUnicode_Check(q)) return PyUnicode_AsUTF8(q);
    return "function";
}

[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text); }

std::string quoted_list(const std::vector<std::string>& names) {
    // CPython's wording: 'a', 'b' and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds positional and keyword arguments to the parameters, following the interpreter's rules.
std::vector<py::object> bind(FunctionObject* f, PyObject* args, PyObject* kwargs) {
    const auto& params = f->spec->params;
    std::vector<py::object> values(params.size());
    std::vector<size_t> positional;
    ptrdiff_t var_pos = -1, var_kw = -1;
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i].kind) {
            case Kind::positional_only:
            case Kind::positional_or_keyword: positional.push_back(i); break;
            case Kind::var_positional: var_pos = static_cast<ptrdiff_t>(i); break;
            case Kind::var_keyword: var_kw = static_cast<ptrdiff_t>(i); break;
            case Kind::keyword_only: break;
        }
    }
    const std::string who = qualname_of(f) + "()";
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    size_t npos = positional.size();
    for (Py_ssize_t i = 0; i < nargs && static_cast<size_t>(i) < npos; ++i)
        values[positional[i]] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    if (static_cast<size_t>(nargs) > npos) {
        if (var_pos < 0) {
            size_t required = 0;
            for (size_t i : positional)
                if (!params[i].default_value) ++required;
            std::string takes = (required == npos) ? std::to_string(npos)
                                                   : "from " + std::to_string(required) + " to " + std::to_string(npos);
            type_error(who + " takes " + takes + " positional argument" + (npos == 1 && required == npos ? "" : "s") +
                       " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        values[var_pos] = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, static_cast<Py_ssize_t>(npos), nargs));
    } else if (var_pos >= 0) {
        values[var_pos] = py::tuple();
    }
    py::dict extra;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) type_error(who + " keywords must be strings");
            std::string k = PyUnicode_AsUTF8(key);
            ptrdiff_t found = -1;
            for (size_t i = 0; i < params.size(); ++i) {
                if (params[i].name == k && (params[i].kind == Kind::positional_or_keyword ||
                                            params[i].kind == Kind::keyword_only)) {
                    found = static_cast<ptrdiff_t>(i);
                    break;
                }
            }
            if (found < 0) {
                if (var_kw < 0) type_error(who + " got an unexpected keyword argument '" + k + "'");
                extra[key] = value;
                continue;
            }
            if (values[found]) type_error(who + " got multiple values for argument '" + k + "'");
            values[found] = py::reinterpret_borrow<py::object>(value);
        }
    }
    if (var_kw >= 0) values[var_kw] = extra;
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params.size(); ++i) {
        if (values[i]) continue;
        if (params[i].default_value) {
            values[i] = params[i].default_value;
        } else if (params[i].kind == Kind::keyword_only) {
            missing_kw.push_back(params[i].name);
        } else {
            missing_pos.push_back(params[i].name);
        }
    }
    if (!missing_pos.empty())
        type_error(who + " missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                   (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
    if (!missing_kw.empty())
        type_error(who + " missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                   (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    return values;
}

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_fn(self);
    try {
        std::vector<py::object> values = bind(f, args, kwargs);
        Call call(*f->spec, std::move(values), f->globals, f->owner ? f->owner : Py_None, self);
        py::object result = f->spec->body(call);
        if (!result) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

// Functions bind to instances as methods, and stay themselves when read from the class.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s at %p>", qualname_of(as_fn(self)).c_str(), self);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->owner);
    Py_VISIT(f->signature);
    Py_VISIT(f->own_signature);
    if (f->spec) {
        for (auto& p : f->spec->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->spec->return_annotation.ptr());
        Py_VISIT(f->spec->closure.ptr());
    }
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->own_signature);
    if (f->spec) {
        for (auto& p : f->spec->params) {
            p.default_value = py::object();
            p.annotation = py::object();
        }
        f->spec->return_annotation = py::object();
        f->spec->closure = py::object();
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    FunctionObject* f = as_fn(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->spec;
    f->spec = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_fn(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_fn(self)->qualname); }

int set_str_slot(PyObject*& slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_str_slot(as_fn(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_slot(as_fn(self)->qualname, value, "__qualname__");
}

// The remaining slots take any object, and deleting them sets None, as for Python functions.
#define KIT_ANY_SLOT(field)                                                         \
    PyObject* get_##field(PyObject* self, void*) {                                  \
        PyObject* v = as_fn(self)->field;                                           \
        return Py_NewRef(v ? v : Py_None);                                          \
    }                                                                               \
    int set_##field(PyObject* self, PyObject* value, void*) {                       \
        Py_XSETREF(as_fn(self)->field, Py_NewRef(value ? value : Py_None));         \
        return 0;                                                                   \
    }
KIT_ANY_SLOT(doc)
KIT_ANY_SLOT(module)
#undef KIT_ANY_SLOT

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(as_fn(self)->annotations);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_fn(self)->annotations, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = as_fn(self)->globals;
    return Py_NewRef(g ? g : Py_None);
}

PyObject* build_signature(FunctionObject* f) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const auto& p : f->spec->params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Kind::positional_only: kind = "POSITIONAL_ONLY"; break;
            case Kind::positional_or_keyword: kind = "POSITIONAL_OR_KEYWORD"; break;
            case Kind::var_positional: kind = "VAR_POSITIONAL"; break;
            case Kind::keyword_only: kind = "KEYWORD_ONLY"; break;
            case Kind::var_keyword: kind = "VAR_KEYWORD"; break;
        }
        params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.default_value ? p.default_value : empty,
                                py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    py::object ret = f->spec->return_annotation ? f->spec->return_annotation : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_fn(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        // inspect.signature stops at the first object that has __signature__, which every kit
        // function has: follow __wrapped__ here, as inspect does for a Python function.
        PyObject* wrapped = f->dict ? PyDict_GetItemString(f->dict, "__wrapped__") : nullptr;  // borrowed
        if (wrapped) return py::module_::import("inspect").attr("signature")(py::handle(wrapped)).release().ptr();
        if (!f->own_signature) f->own_signature = build_signature(f);
    } catch (...) {
        set_python_error();
        return nullptr;
    }
    return Py_NewRef(f->own_signature);
}
int set_signature(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_fn(self)->signature, Py_XNewRef(value));
    return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
        t.tp_name = "robokit.function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_repr = fn_repr;
        t.tp_call = fn_call;
        t.tp_getattro = PyObject_GenericGetAttr;
        t.tp_setattro = PyObject_GenericSetAttr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        t.tp_getset = fn_getset;
        t.tp_descr_get = fn_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw py::error_already_set();
        ready = true;
    }
    return &type;
}

}  // namespace

// ---- Call ----

py::object Call::operator[](std::string_view name) const {
    for (size_t i = 0; i < spec_.params.size(); ++i)
        if (spec_.params[i].name == name) return values_[i];
    throw std::logic_error("kit: no parameter named " + std::string(name));
}

py::object Call::global(const char* name) const {
    if (globals_) {
        PyObject* v = PyDict_GetItemString(globals_.ptr(), name);  // borrowed
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    py::module_ builtins = py::module_::import("builtins");
    if (py::hasattr(builtins, name)) return builtins.attr(name);
    raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

// ---- functions ----

py::object function(py::module_& m, const std::string& qualname, std::vector<Param> params, Body body,
                    const char* doc, py::object return_annotation, py::object closure) {
    PyTypeObject* type = function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->signature = nullptr;
    f->own_signature = nullptr;
    f->owner = nullptr;
    f->spec = nullptr;
    f->annotations = nullptr;
    std::string name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
    f->name = PyUnicode_FromString(name.c_str());
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->module = Py_NewRef(m.attr("__name__").ptr());
    f->globals = Py_NewRef(m.attr("__dict__").ptr());
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->spec = new Spec{std::move(params), std::move(body), std::move(return_annotation), std::move(closure)};
    // __annotations__ as the interpreter fills it: parameters in order, then "return".
    py::dict ann;
    for (const auto& p : f->spec->params)
        if (p.annotation) ann[py::str(p.name)] = p.annotation;
    if (f->spec->return_annotation) ann["return"] = f->spec->return_annotation;
    f->annotations = ann.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return result;
}

bool is_kit_function(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == function_type(); }

void set_owner(py::handle fn, py::handle cls) {
    if (!is_kit_function(fn)) return;
    Py_XSETREF(as_fn(fn.ptr())->owner, Py_NewRef(cls.ptr()));
}

// ---- classes ----

ClassBuilder::ClassBuilder(py::module_& m, std::string name, py::tuple bases, py::object metaclass)
    : m_(m), name_(std::move(name)), bases_(std::move(bases)), metaclass_(std::move(metaclass)) {
    // The class statement's own first entries.
    ns_["__module__"] = m_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const std::string& name, py::object annotation) {
    if (!ns_.contains("__annotations__")) ns_["__annotations__"] = annotations_;
    annotations_[py::str(name)] = std::move(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::def(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                                py::object return_annotation) {
    if (name == "__new__") return def_static(name, std::move(params), std::move(body), doc, std::move(return_annotation));
    if (name == "__init_subclass__" || name == "__class_getitem__")
        return def_class(name, std::move(params), std::move(body), doc, std::move(return_annotation));
    py::object f = function(m_, name_ + "." + name, std::move(params), std::move(body), doc, std::move(return_annotation));
    functions_.push_back(f);
    ns_[py::str(name)] = f;
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, std::vector<Param> params, Body body,
                                       const char* doc, py::object return_annotation) {
    py::object f = function(m_, name_ + "." + name, std::move(params), std::move(body), doc, std::move(return_annotation));
    functions_.push_back(f);
    ns_[py::str(name)] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_class(const std::string& name, std::vector<Param> params, Body body,
                                      const char* doc, py::object return_annotation) {
    py::object f = function(m_, name_ + "." + name, std::move(params), std::move(body), doc, std::move(return_annotation));
    functions_.push_back(f);
    ns_[py::str(name)] = py::module_::import("builtins").attr("classmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter, const char* doc) {
    py::object fget = function(m_, name_ + "." + name, {arg("self")}, std::move(getter), doc);
    py::object fset = py::none();
    functions_.push_back(fget);
    if (setter) {
        fset = function(m_, name_ + "." + name, {arg("self"), arg("value")}, std::move(setter));
        functions_.push_back(fset);
    }
    ns_[py::str(name)] = py::module_::import("builtins").attr("property")(fget, fset);
    return *this;
}

py::object ClassBuilder::build(py::dict kwargs) {
    py::object meta = metaclass_;
    if (!meta) {
        // The most derived metaclass of the bases, as the class statement picks it.
        meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
        for (auto base : bases_) {
            py::object bm = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
            if (PyObject_IsSubclass(bm.ptr(), meta.ptr()) == 1) meta = bm;
        }
    }
    py::object cls = meta(py::str(name_), bases_, ns_, **kwargs);
    for (auto& f : functions_) set_owner(f, cls);
    return cls;
}

// ---- wrapping metaclasses ----

py::object method_wrapper_maker(py::module_& m, const std::string& name, std::string before, std::string after) {
    std::string wrapper_qualname = name + ".<locals>.wrapper";
    Body make = [m, wrapper_qualname, before, after](Call& c) -> py::object {
        py::object func = c["func"];
        Body call = [before, after](Call& w) -> py::object {
            py::object self = w["self"];
            py::tuple args = w["args"];
            py::dict kwargs = w["kwargs"];
            self.attr(before.c_str())();
            py::object result = w.closure()(self, *args, **kwargs);
            if (!after.empty()) self.attr(after.c_str())();
            return result;
        };
        py::module_ module = m;
        py::object wrapper = function(module, wrapper_qualname, {arg("self"), star("args"), starstar("kwargs")},
                                      std::move(call), nullptr, py::object(), func);
        // The module's own `wraps` when it binds one, so that patching it takes effect.
        py::dict globals = m.attr("__dict__");
        py::object wraps = globals.contains("wraps") ? py::object(globals["wraps"])
                                                     : py::module_::import("functools").attr("wraps");
        return wraps(func)(wrapper);
    };
    return function(m, name, {arg("func")}, std::move(make));
}

py::object wrapping_metaclass(py::module_& m, const std::string& name, std::string maker) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    ClassBuilder meta(m, name, py::make_tuple(type));
    meta.def("__new__", {arg("cls"), arg("name"), arg("bases"), arg("attrs")}, [maker](Call& c) -> py::object {
        py::object wrap = c.global(maker.c_str());
        py::dict ns;
        for (auto item : py::reinterpret_borrow<py::object>(c["attrs"]).attr("items")()) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            py::object key = entry[0], value = entry[1];
            bool is_public = !kit::truthy(key.attr("startswith")("_"));
            ns[key] = (is_public && PyCallable_Check(value.ptr())) ? wrap(value) : value;
        }
        py::object super = py::module_::import("builtins").attr("super");
        py::object cls = c["cls"];
        return super(c.owner(), cls).attr("__new__")(cls, c["name"], c["bases"], ns);
    });
    return meta.build();
}

// ---- modules ----

py::object import_sibling(py::module_& m, const char* sibling, const char* name) {
    std::string modname = m.attr("__name__").cast<std::string>();
    auto dot = modname.rfind('.');
    std::string package = dot == std::string::npos ? "" : modname.substr(0, dot);
    py::dict globals;
    globals["__name__"] = py::str(modname);
    globals["__package__"] = py::str(package);
    py::list fromlist;
    fromlist.append(py::str(name));
    PyObject* mod = PyImport_ImportModuleLevel(sibling, globals.ptr(), globals.ptr(), fromlist.ptr(), 1);
    if (!mod) throw py::error_already_set();
    py::object module = py::reinterpret_steal<py::object>(mod);
    if (!py::hasattr(module, name))
        raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" + package + "." + sibling + "'");
    return module.attr(name);
}

py::object import(const char* name) { return py::module_::import(name); }

py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    std::string submodule = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(submodule.c_str());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    // Only a missing submodule reads as the statement's own error; a submodule that fails while
    // loading reports why.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" + module + "'");
}

py::object platform_module(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        // Only the absence of the module itself (or of its package) selects the stand-in; a real
        // module that fails on a missing dependency of its own reports that.
        py::object missing = e.value().attr("name");
        std::string wanted = name;
        std::string absent = missing.is_none() ? std::string() : missing.cast<std::string>();
        bool itself = absent == wanted || (!absent.empty() && wanted.rfind(absent + ".", 0) == 0);
        if (!itself) throw;
    }
    return py::module_::import(("robokit.winshim." + std::string(name)).c_str());
}

// ---- errors ----

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_object(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetObject(exc.ptr(), nullptr);
    }
    throw py::error_already_set();
}

void reraise(py::error_already_set& e) {
    e.restore();
    throw py::error_already_set();
}

Handling::Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    PyObject* value = e.value().ptr();
    if (e.trace()) {
        PyObject* tb = PyException_GetTraceback(value);
        if (tb == nullptr) PyException_SetTraceback(value, e.trace().ptr());
        Py_XDECREF(tb);
    }
    PyErr_SetHandledException(value);
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ---- boundary helpers ----

void print(py::handle value) { py::module_::import("builtins").attr("print")(value); }

void sleep(py::handle seconds) { py::module_::import("time").attr("sleep")(seconds); }

void sleep(double seconds) { sleep(py::float_(seconds)); }

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list str_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace kit

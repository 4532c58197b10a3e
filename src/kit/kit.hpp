// The runtime kit: what every robokit module needs to present plain Python objects from C++.
//
// pybind11's own classes and functions carry a pybind11 base, a pybind11 metaclass and builtin
// function objects. Robot scripts (and the standard library: abc, functools, inspect) expect real
// classes made by `type` or a metaclass, and functions that bind as methods, carry a `__dict__`,
// take writable `__name__`/`__qualname__`/`__doc__` and report a signature. The kit provides
// exactly that, and nothing more.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kit {

namespace py = pybind11;

enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

// One parameter of a kit function, as `inspect.Parameter` would describe it.
struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    py::object default_value;  // empty handle: no default
    py::object annotation;     // empty handle: none

    // Fluent setters keep the parameter lists of the modules readable.
    template <class T>
    Param&& def(T&& value) && {
        if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
            default_value = py::reinterpret_borrow<py::object>(value);
        } else {
            default_value = py::cast(std::forward<T>(value));
        }
        return std::move(*this);
    }
    Param&& ann(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
};

inline Param arg(std::string name) { return Param{std::move(name), Kind::positional_or_keyword, {}, {}}; }
inline Param pos_only(std::string name) { return Param{std::move(name), Kind::positional_only, {}, {}}; }
inline Param star(std::string name) { return Param{std::move(name), Kind::var_positional, {}, {}}; }
inline Param kw_only(std::string name) { return Param{std::move(name), Kind::keyword_only, {}, {}}; }
inline Param starstar(std::string name) { return Param{std::move(name), Kind::var_keyword, {}, {}}; }

class Call;
using Body = std::function<py::object(Call&)>;

// What a kit function knows about itself; shared by the function object and each call.
struct Spec {
    std::vector<Param> params;
    Body body;
    py::object return_annotation;  // empty handle: none
    // What the body closes over, as a Python closure cell would: owned by the function and seen by
    // the garbage collector (a py::object captured in the body is not).
    py::object closure = py::object();
};

// The arguments of one call, bound to the parameters by Python's own rules.
class Call {
public:
    Call(const Spec& spec, std::vector<py::object> values, py::handle globals, py::handle owner,
         py::handle function)
        : spec_(spec), values_(std::move(values)), globals_(globals), owner_(owner), function_(function) {}

    // The bound value of a parameter (a tuple for *args, a dict for **kwargs).
    py::object operator[](std::string_view name) const;
    // The first parameter: `self` of a method, `cls` of a class method.
    py::object self() const { return values_.at(0); }
    // A module-level name, looked up in the module's namespace at call time, then in builtins,
    // so that monkeypatching the module takes effect.
    py::object global(const char* name) const;
    // The class the function was defined in (for super()), or None.
    py::object owner() const { return py::reinterpret_borrow<py::object>(owner_); }
    py::object function() const { return py::reinterpret_borrow<py::object>(function_); }
    // The object the function closes over (see Spec::closure), or an empty handle.
    py::object closure() const { return spec_.closure; }

private:
    const Spec& spec_;
    std::vector<py::object> values_;
    py::handle globals_;
    py::handle owner_;
    py::handle function_;
};

// A Python-function-like object around a C++ body. `qualname` is e.g. "Botframe.run"; the name is
// its last component. `doc` of nullptr leaves `__doc__` None. `globals` is the module's namespace.
// `closure` is what the body reads through Call::closure().
// A function that carries `__wrapped__` (functools.wraps) reports the wrapped callable's signature,
// as a Python function does, unless `__signature__` was set on it.
py::object function(py::module_& m, const std::string& qualname, std::vector<Param> params, Body body,
                    const char* doc = nullptr, py::object return_annotation = py::object(),
                    py::object closure = py::object());

// Sets the owning class of a kit function (done by ClassBuilder; exposed for metaclass work).
void set_owner(py::handle fn, py::handle cls);
bool is_kit_function(py::handle obj);

// Builds a real class by calling its metaclass with a namespace filled from C++.
class ClassBuilder {
public:
    // metaclass empty: the one Python would pick from the bases (`type` for none).
    ClassBuilder(py::module_& m, std::string name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::object());

    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const std::string& name, py::object value);
    ClassBuilder& annotate(const std::string& name, py::object annotation);
    // A method; `__new__` becomes a static method and `__init_subclass__` a class method, as the
    // class statement would make them.
    ClassBuilder& def(const std::string& name, std::vector<Param> params, Body body, const char* doc = nullptr,
                      py::object return_annotation = py::object());
    ClassBuilder& def_static(const std::string& name, std::vector<Param> params, Body body,
                             const char* doc = nullptr, py::object return_annotation = py::object());
    ClassBuilder& def_class(const std::string& name, std::vector<Param> params, Body body,
                            const char* doc = nullptr, py::object return_annotation = py::object());
    // A property from a getter body (one parameter, self) and an optional setter body (self, value).
    ClassBuilder& property(const std::string& name, Body getter, Body setter = Body(), const char* doc = nullptr);

    // Creates the class; `kwargs` go to the metaclass call as a class statement's keywords would.
    py::object build(py::dict kwargs = py::dict());

    py::dict& ns() { return ns_; }

private:
    py::module_& m_;
    std::string name_;
    py::tuple bases_;
    py::object metaclass_;
    py::dict ns_;
    py::dict annotations_;
    std::vector<py::object> functions_;
};

// ---- wrapping metaclasses ----
//
// Classes whose every public method runs between two steps of the object's own (say, switching
// to the object's window first), added when the class is created, so that a robot script's
// subclass gets it for its own methods too.

// The module-level function `name(func)`. It returns `wrapper(self, *args, **kwargs)`, decorated
// with the module's `wraps` (functools.wraps) applied to func, so the wrapper carries func's
// __name__, __qualname__, __module__, __doc__, annotations and __wrapped__. A call of the wrapper
// calls `self.<before>()`, then `func(self, *args, **kwargs)`, then `self.<after>()` when `after`
// is not empty, and returns func's result. The steps are looked up on the object at call time (a
// subclass's override is used). Nothing is caught: an error of one step propagates and the later
// steps do not run.
py::object method_wrapper_maker(py::module_& m, const std::string& name, std::string before,
                                std::string after = std::string());

// The metaclass `name` (base `type`) with one operation, `__new__(cls, name, bases, attrs)`: it
// walks the class body's entries in their order into a new namespace, every entry whose name does
// not begin with "_" and whose value is callable() as `<maker>(value)` (the module-level name
// `maker`, looked up when the class is created), every other entry unchanged, and creates the
// class from it with `super().__new__`.
py::object wrapping_metaclass(py::module_& m, const std::string& name, std::string maker);

// ---- modules ----

// `from .<sibling> import <name>` as run from inside module `m` (the package is derived from
// m.__name__, since `__package__` is not yet set while an extension module initialises).
py::object import_sibling(py::module_& m, const char* sibling, const char* name);
// `import <name>`.
py::object import(const char* name);
// `from <module> import <name>`; like the statement, a name that is a submodule not yet imported
// is imported.
py::object from_import(const char* module, const char* name);
// A Windows platform module by the name pywin32 (or the standard library) gives it, e.g.
// "win32gui", "winreg", "win32com.client": the real one where it exists, else the package's X11
// stand-in of the same name (robokit.winshim.<name>).
py::object platform_module(const char* name);

// ---- errors ----

// Raise `type(message)` now, so that an exception being handled becomes its `__context__`.
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raise an exception object that has already been made.
[[noreturn]] void raise_object(py::handle exc);
// Re-raise a caught exception unchanged (traceback included).
[[noreturn]] void reraise(py::error_already_set& e);

// While alive, `e` is the exception being handled (sys.exc_info()), as inside an `except` block:
// traceback.print_exc, traceback.format_exc and logger.exception see it, and an exception raised
// meanwhile gets it as `__context__`.
class Handling {
public:
    explicit Handling(const py::error_already_set& e);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// ---- boundary helpers ----

// builtins.print, looked up at call time (tests redirect sys.stdout and patch print).
void print(py::handle value);
// time.sleep, looked up at call time: releases the GIL and can be patched.
void sleep(py::handle seconds);
void sleep(double seconds);
// Python's own truth test.
bool truthy(py::handle value);

// Convenience: a tuple of strings, e.g. for __all__ or names.
py::list str_list(std::initializer_list<const char*> items);

}  // namespace kit

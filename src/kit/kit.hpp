// The runtime kit: what every robokit module needs to present plain Python objects from C++.
//
// pybind11's own classes and functions carry a pybind11 base, a pybind11 metaclass and builtin
// function objects. Robot scripts (and the standard library: abc, functools, inspect) expect real
// classes made by `type` or a metaclass, and functions that bind as methods, carry a `__dict__`,
// take writable `__name__`/`__qualname__`/`__doc__` and report a signature. The kit provides
// exactly that, and nothing more.
//
// The kit is one shared library for every module, so that a process holds one function type
// (`type(Botframe.run) is type(Bizdays.adjust)`) and one table of interned names.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// What the kit library exports; the modules are built with hidden visibility.
#define KIT_API __attribute__((visibility("default")))

namespace kit {

namespace py = pybind11;

// ---- names ----

// The interned Python string for `text`, made on first use and kept for the life of the process,
// so that an attribute or global name costs neither an allocation nor a new hash at each call.
// Meant for names written in the source (the text is checked, so any pointer is safe).
KIT_API py::handle name(const char* text);

// A string literal as a template argument, so that each literal can hold its own interned name.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

namespace literals {
// `obj.attr("calendar"_n)`: the attribute lookup with the interned name, found through a static
// of the literal's own, so the hot paths of the modules pay one load for a name.
template <Literal L>
py::handle operator""_n() {
    static const py::handle interned = name(L.text);
    return interned;
}
}  // namespace literals

// ---- functions ----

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

struct Record;

// The arguments of one call, bound to the parameters by Python's own rules. Made by the kit for
// each call of a kit function; the body only reads it.
class Call {
public:
    // The bound value of a parameter (a tuple for *args, a dict for **kwargs).
    KIT_API py::object operator[](std::string_view name) const;
    // The first parameter: `self` of a method, `cls` of a class method.
    KIT_API py::object self() const;
    // A module-level name, looked up in the module's namespace at call time, then in builtins,
    // so that monkeypatching the module takes effect.
    KIT_API py::object global(const char* name) const;
    KIT_API py::object global(py::handle name) const;
    // The class the function was defined in (for super()), or None.
    KIT_API py::object owner() const;
    // The object the function closes over (see Spec::closure), or an empty handle.
    KIT_API py::object closure() const;
    // The kit function being called, for a callback that hands itself on (a Tk `after` poll).
    KIT_API py::object function() const;

    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    friend struct CallScope;
    Call(const Record& record, py::object* values, PyObject* function);

    const Record& record_;
    py::object* values_;
    PyObject* function_;
    // The traceback frame of this call, made when an error first needs it.
    PyObject* frame_ = nullptr;
    Call* outer_ = nullptr;
};

// A Python-function-like object around a C++ body. `qualname` is e.g. "Botframe.run"; the name is
// its last component. `doc` of nullptr leaves `__doc__` None. Its globals are m's namespace.
// `closure` is what the body reads through Call::closure(). `where` is the place the function is
// defined, named in the traceback entry of an error that leaves it.
// A function that carries `__wrapped__` (functools.wraps) reports the wrapped callable's signature,
// as a Python function does, unless `__signature__` was set on it.
KIT_API py::object function(py::module_& m, const std::string& qualname, std::vector<Param> params, Body body,
                            const char* doc = nullptr, py::object return_annotation = py::object(),
                            py::object closure = py::object(),
                            std::source_location where = std::source_location::current());

// Builds a real class by calling its metaclass with a namespace filled from C++.
class ClassBuilder {
public:
    // metaclass empty: the one Python would pick from the bases (`type` for none).
    KIT_API ClassBuilder(py::module_& m, std::string name, py::tuple bases = py::tuple(),
                         py::object metaclass = py::object());

    KIT_API ClassBuilder& doc(const char* text);
    KIT_API ClassBuilder& attr(const std::string& name, py::object value);
    KIT_API ClassBuilder& annotate(const std::string& name, py::object annotation);
    // A method; `__new__` becomes a static method and `__init_subclass__` a class method, as the
    // class statement would make them.
    KIT_API ClassBuilder& def(const std::string& name, std::vector<Param> params, Body body, const char* doc = nullptr,
                              py::object return_annotation = py::object(),
                              std::source_location where = std::source_location::current());
    KIT_API ClassBuilder& def_static(const std::string& name, std::vector<Param> params, Body body,
                                     const char* doc = nullptr, py::object return_annotation = py::object(),
                                     std::source_location where = std::source_location::current());
    KIT_API ClassBuilder& def_class(const std::string& name, std::vector<Param> params, Body body,
                                    const char* doc = nullptr, py::object return_annotation = py::object(),
                                    std::source_location where = std::source_location::current());
    // A property from a getter body (one parameter, self) and an optional setter body (self, value).
    KIT_API ClassBuilder& property(const std::string& name, Body getter, Body setter = Body(),
                                   const char* doc = nullptr,
                                   std::source_location where = std::source_location::current());

    // Creates the class; `kwargs` go to the metaclass call as a class statement's keywords would.
    KIT_API py::object build(py::dict kwargs = py::dict());

    py::dict& ns() { return ns_; }

private:
    py::object method(const std::string& name, std::vector<Param> params, Body body, const char* doc,
                      py::object return_annotation, std::source_location where);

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
KIT_API py::object method_wrapper_maker(py::module_& m, const std::string& name, std::string before,
                                        std::string after = std::string());

// The metaclass `name` (base `type`) with one operation, `__new__(cls, name, bases, attrs)`: it
// walks the class body's entries in their order into a new namespace, every entry whose name does
// not begin with "_" and whose value is callable() as `<maker>(value)` (the module-level name
// `maker`, looked up when the class is created), every other entry unchanged, and creates the
// class from it with `super().__new__`.
KIT_API py::object wrapping_metaclass(py::module_& m, const std::string& name, std::string maker);

// ---- modules ----

// `from .<sibling> import <name>` as run from inside module `m` (the package is derived from
// m.__name__, since `__package__` is not yet set while an extension module initialises).
KIT_API py::object import_sibling(py::module_& m, const char* sibling, const char* name);
// `import <name>`.
KIT_API py::object import(const char* name);
// `from <module> import <name>`; like the statement, a name that is a submodule not yet imported
// is imported.
KIT_API py::object from_import(const char* module, const char* name);
// A Windows platform module by the name pywin32 (or the standard library) gives it, e.g.
// "win32gui", "winreg", "win32com.client": the real one where it exists, else the package's X11
// stand-in of the same name (robokit.winshim.<name>).
KIT_API py::object platform_module(const char* name);

// One module-level import, bound as `name`: `import <module>` when `attr` is null, else
// `from <module> import <attr>`; a platform module as platform_module picks it; a sibling as
// `from .<module> import <attr>`.
enum class Origin { absolute, platform, sibling };
struct Import {
    const char* name;
    const char* module;
    const char* attr = nullptr;
    Origin origin = Origin::absolute;
};
// Binds the imports in their order, as the module's import statements would.
KIT_API void bind_imports(py::module_& m, std::initializer_list<Import> imports);

// A builtin (builtins.<name>), looked up at call time so that a patched builtin is the one used.
KIT_API py::object builtin(const char* name);

// ---- errors ----

// The one way to raise with a message: kit::raise(PyExc_ValueError, kit::text("bad date ", value)).
// Raises `type(message)` now, so that an exception being handled becomes its `__context__`; the
// message is Python text (it may hold the lone surrogates of a caller's value).
[[noreturn]] KIT_API void raise(py::handle type, py::handle message);
// Older form, kept for the modules that still use it: a message that went through std::string
// loses what UTF-8 cannot carry. New code writes kit::raise(type, kit::text(...)).
[[noreturn]] KIT_API void raise(py::handle type, const std::string& message);
// Raise an exception object that has already been made.
[[noreturn]] KIT_API void raise_object(py::handle exc);

// One piece of a message: C++ text, or a Python object shown as str() shows it.
class Piece {
public:
    Piece(const char* text) : text_(text) {}
    Piece(const std::string& text) : text_(text) {}
    Piece(std::string_view text) : text_(text) {}
    Piece(py::handle value) : value_(value) {}

private:
    friend KIT_API py::str text_of(std::initializer_list<Piece> pieces);
    std::string_view text_;
    py::handle value_;
};
KIT_API py::str text_of(std::initializer_list<Piece> pieces);

// A message joined from its pieces without a trip through UTF-8, so a value holding lone
// surrogates still makes its message: kit::raise(PyExc_ValueError, kit::text("bad date ", value)).
template <class... T>
py::str text(const T&... pieces) {
    return text_of({Piece(pieces)...});
}

// The text of a str as UTF-8; a value that is not a str raises TypeError ("expected str, not
// int"), a str that cannot be encoded (lone surrogates) raises UnicodeEncodeError.
KIT_API std::string utf8(py::handle value);
// UTF-8 bytes (from the system, a file, the X server) as a str. `errors` as bytes.decode takes it:
// the default keeps undecodable bytes as the surrogates Python's own os functions use for them.
KIT_API py::str from_utf8(std::string_view bytes, const char* errors = "surrogateescape");

// ---- results of the C API ----

// A new reference from the C API as an object; null (the call failed) raises the pending error.
KIT_API py::object checked(PyObject* new_reference);
// A status from the C API (PyDict_SetItem, PySequence_Contains, PyObject_IsTrue, ...): a negative
// one raises the pending error; any other is returned.
KIT_API int checked(int status);
// A number from the C API that answers -1 on failure (PyLong_AsLong, PyFloat_AsDouble, ...): -1
// with an error pending raises it; any other value, -1 included, is returned.
template <class T>
T checked_number(T value) {
    if (value == static_cast<T>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// ---- exceptions as Python handles them ----

// While alive, `e` is the exception being handled (sys.exc_info()), as inside an `except` block:
// traceback.print_exc, traceback.format_exc and logger.exception see it, and an exception raised
// meanwhile gets it as `__context__`. Inside a kit function the exception's traceback gets the
// function's entry, as an exception caught in a Python function has it.
class Handling {
public:
    KIT_API explicit Handling(const py::error_already_set& e);
    KIT_API ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;
};

// Every `catch (...)` of the kit (and of the modules) comes after a
// `catch (abi::__forced_unwind&) { throw; }`: a thread that CPython ends with pthread_exit unwinds
// through C++ frames with that exception, and swallowing it aborts the process. No Python may run
// in such a handler: the thread does not hold the interpreter lock.

// `try: work() except type as e: handler(e)`. `type` is an exception class or a tuple of them, as
// an except clause takes it. The handler runs with the error as the one being handled (an error it
// raises carries it as `__context__`; `throw;` inside it re-raises the error) and takes the
// py::error_already_set or nothing. Returns what work returns, or what the handler returns.
template <class Work, class Handler>
auto except(py::handle type, Work&& work, Handler&& handler) -> decltype(work()) {
    try {
        return work();
    } catch (py::error_already_set& e) {
        if (!e.matches(type)) throw;
        Handling handling(e);
        if constexpr (std::is_invocable_v<Handler&, py::error_already_set&>) {
            return handler(e);
        } else {
            return handler();
        }
    }
}

// Runs `work()`; when it fails, runs `cleanup()` with the error as the one being handled (an
// error of cleanup carries it as `__context__`, as in an `except` block), then lets the error go
// on unchanged. A C++ error goes on as itself, for the boundary that knows its type.
template <class Work, class Cleanup>
decltype(auto) on_error(Work&& work, Cleanup&& cleanup) {
    try {
        return work();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        {
            Handling handling(e);
            cleanup();
        }
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
}

// `try: work() finally: cleanup()`. After a Python error the cleanup runs with that error as the
// one being handled, so that an error of the cleanup carries it as `__context__` and replaces it,
// as Python's finally does; a C++ error goes on as itself, for the boundary that knows its type.
// Returns what work returns.
template <class Work, class Cleanup>
auto finally(Work&& work, Cleanup&& cleanup) -> decltype(work()) {
    if constexpr (std::is_void_v<decltype(work())>) {
        on_error(work, cleanup);
        cleanup();
    } else {
        decltype(work()) result = on_error(work, cleanup);
        cleanup();
        return result;
    }
}

// `try: cleanup() except Exception: pass`, for a cleanup whose failure must not hide what the
// caller is doing. A C++ error counts as the Exception it would become at the boundary; an
// interruption (KeyboardInterrupt, SystemExit) goes on.
template <class Cleanup>
void best_effort(Cleanup&& cleanup) {
    try {
        except(
            PyExc_Exception, [&] { (void)cleanup(); }, [] {});
    } catch (py::error_already_set&) {
        throw;
    } catch (const std::exception&) {
    }
}

KIT_API void close(py::handle resource);

// Runs `work(resource)` and then `resource.close()` on every way out, as a with-block around a
// file or archive does; returns what `work` returns.
template <class Work>
auto closing(const py::object& resource, Work&& work) -> decltype(work(resource)) {
    return finally([&]() -> decltype(work(resource)) { return work(resource); }, [&] { close(resource); });
}

// ---- keys held around an action ----

// The keys a caller names: none for None, one for a str (a key name, not its letters), else the
// items of any iterable, copied.
KIT_API std::vector<py::object> key_names(py::handle keys);

namespace detail {
template <class Press, class Release, class Work>
void hold_from(const std::vector<py::object>& keys, std::size_t i, Press& press, Release& release, Work& work) {
    if (i == keys.size()) {
        work();
        return;
    }
    press(keys[i]);
    finally([&] { hold_from(keys, i + 1, press, release, work); }, [&] { release(keys[i]); });
}
}  // namespace detail

// Presses the keys in order, runs work, and lets go of every key that went down, the last one
// first, as nested `keyDown(k); try: ... finally: keyUp(k)` would: a key that fails to go down is
// not released, every other release still runs when work or a release fails, and an error of a
// release replaces the one before, chained to it as `__context__`. `press` and `release` take one
// key. Returns what work returns.
template <class Press, class Release, class Work>
auto with_keys_held(py::handle keys, Press&& press, Release&& release, Work&& work) -> decltype(work()) {
    // Copied before the first key goes down: a caller changing its list mid-action must not change
    // which keys are released.
    const std::vector<py::object> names = key_names(keys);
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        detail::hold_from(names, 0, press, release, work);
    } else {
        std::optional<Result> result;
        auto keep = [&] { result.emplace(work()); };
        detail::hold_from(names, 0, press, release, keep);
        return std::move(*result);
    }
}

// ---- the interpreter lock ----

KIT_API void without_gil_call(void (*call)(void*), void* work);

// Runs `work()` with the interpreter lock let go, so that other threads run meanwhile; work must
// touch no Python object. Replaces py::gil_scoped_release: at exit CPython ends a daemon thread
// that asks for the lock back (pthread_exit), and the unwind that follows met its noexcept
// destructor and aborted the process. Here the lock is taken back in plain code, and a thread the
// interpreter would end stops there for good instead, unwinding nothing (the frames above hold
// objects it may not touch without the lock); the process then ends around it. Returns what work
// returns.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    auto call = [](void* w) { (*static_cast<std::remove_reference_t<Work>*>(w))(); };
    if constexpr (std::is_void_v<Result>) {
        without_gil_call(call, const_cast<void*>(static_cast<const void*>(std::addressof(work))));
    } else {
        std::optional<Result> result;
        auto keep = [&] { result.emplace(work()); };
        without_gil_call([](void* k) { (*static_cast<decltype(keep)*>(k))(); }, &keep);
        return std::move(*result);
    }
}

// ---- boundary helpers ----

// builtins.print, looked up at call time (tests redirect sys.stdout and patch print).
KIT_API void print(py::handle value);
// time.sleep, looked up at call time: it releases the GIL, and a test can patch it.
KIT_API void sleep(py::handle seconds);
// Python's own truth test.
KIT_API bool truthy(py::handle value);
// `item in container`, by Python's rules (__contains__, then iteration).
KIT_API bool contains(py::handle container, py::handle item);
// `a // b` and `a % b`, by Python's rules (floor, the sign of b, any numeric type).
KIT_API py::object floor_div(py::handle a, py::handle b);
KIT_API py::object mod(py::handle a, py::handle b);
// ASCII letters lower-cased, the rest unchanged: for names compared the way Windows compares
// identifiers (registry keys, program ids, file extensions); Python text uses its own str.lower.
KIT_API std::string lower(std::string_view text);

// Convenience: a list of strings, e.g. for __all__ or names.
KIT_API py::list str_list(std::initializer_list<const char*> items);

}  // namespace kit

// The binding path in an embedded interpreter: parameter tables of any length
// with keyword-only parameters, conversion into argument structs, the
// signature made from the table, the borrow flag under threads, an instance
// of one of our classes taken as an argument under a shared borrow, and rows
// that name their converter to fill an engine's request directly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "py/bind/callable.hpp"
#include "py/bind/ref.hpp"
#include "py/bind/types.hpp"

namespace qdl::py {
namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_Initialize();
  }
};
const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

std::string raised_text() {
  PyObject* exc = PyErr_GetRaisedException();
  EXPECT_NE(exc, nullptr);
  if (!exc) return {};
  PyObject* s = PyObject_Str(exc);
  std::string out = PyUnicode_AsUTF8AndSize(s, nullptr);
  Py_DECREF(s);
  Py_DECREF(exc);
  return out;
}

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

// A table of 120 keyword-only parameters after two positional ones: far more
// than any fixed cap, as the record classes need.
struct WideArgs {
  std::string first;
  bool second = true;
  std::vector<std::optional<std::string>> rest = std::vector<std::optional<std::string>>(120);
};

constexpr std::size_t kWide = 122;
std::vector<std::string> g_names = [] {
  std::vector<std::string> names{"first", "second"};
  for (int i = 0; i < 120; ++i) names.push_back("k" + std::to_string(i));
  return names;
}();

std::vector<Param> wide_params() {
  std::vector<Param> params;
  params.push_back(param<&WideArgs::first>("first", kRequired));
  params.push_back(param<&WideArgs::second>("second"));
  for (std::size_t i = 2; i < kWide; ++i) params.push_back(unbound_param(g_names[i], "None"));
  for (std::size_t i = 2; i < kWide; ++i) params[i].kind = ParamKind::KeywordOnly;
  return params;
}

TEST(Binding, WideTablesMatchKeywordOnlyParametersByPointerAndByText) {
  const std::vector<Param> params = wide_params();
  std::vector<PyObject*> interned = intern_names(params);
  std::string display = "Wide.__new__()";
  const CallShape shape{display, params, interned};

  // k119 interned (the pointer matches), k7 built at run time (the text matches).
  Ref k119 = Ref::steal(PyUnicode_InternFromString("k119"));
  Ref k7 = Ref::steal(PyUnicode_FromFormat("k%d", 7));
  Ref kwnames = Ref::steal(PyTuple_Pack(2, k119.get(), k7.get()));
  Ref a = str("a"), x = str("x"), y = str("y");
  PyObject* args[] = {a.get(), Py_False, x.get(), y.get()};
  MatchedArgs values(params.size());
  ASSERT_TRUE(match_arguments(shape, args, 2, kwnames.get(), values));
  EXPECT_EQ(values[121], x.get());
  EXPECT_EQ(values[9], y.get());
  EXPECT_EQ(values[10], nullptr);

  WideArgs out;
  ASSERT_TRUE(convert_arguments(shape, values, &out));
  EXPECT_EQ(out.first, "a");
  EXPECT_FALSE(out.second);

  const WideArgs defaults;
  const std::string signature = text_signature("Wide", params, &defaults, false);
  EXPECT_EQ(signature.substr(0, 35), "Wide(first, second=True, *, k0=None");
}

TEST(Binding, KeywordOnlyParametersRefusePositionalArguments) {
  const std::vector<Param> params = wide_params();
  std::string display = "Wide.__new__()";
  const CallShape shape{display, params, {}};
  Ref a = str("a");
  PyObject* args[] = {a.get(), Py_True, a.get()};
  MatchedArgs values(params.size());
  EXPECT_FALSE(match_arguments(shape, args, 3, nullptr, values));
  EXPECT_EQ(raised_text(), "Wide.__new__() takes from 1 to 2 positional arguments but 3 were given");

  // A table of keyword-only parameters only, as the record constructors have.
  std::vector<Param> keyword_only(params.begin() + 2, params.end());
  const CallShape only{display, keyword_only, {}};
  MatchedArgs none(keyword_only.size());
  EXPECT_FALSE(match_arguments(only, args, 1, nullptr, none));
  EXPECT_EQ(raised_text(), "Wide.__new__() takes 0 positional arguments but 1 was given");
}

TEST(Binding, DictArgumentsBindLikeTheFastCallVector) {
  const std::vector<Param> params = wide_params();
  std::string display = "Wide.__new__()";
  const CallShape shape{display, params, {}};
  Ref args = Ref::steal(PyTuple_Pack(1, str("a").get()));
  Ref kwargs = Ref::steal(PyDict_New());
  PyDict_SetItemString(kwargs.get(), "k3", Py_None);
  PyDict_SetItemString(kwargs.get(), "first", Py_None);
  MatchedArgs values(params.size());
  EXPECT_FALSE(match_arguments(shape, args.get(), kwargs.get(), values));
  EXPECT_EQ(raised_text(), "Wide.__new__() got multiple values for argument 'first'");
}

TEST(Binding, MatchedArgumentsOverTheCallersStorageStartEmpty) {
  // A hot path binds into storage of its own; what an earlier call left there is gone.
  const std::vector<Param> params = wide_params();
  std::string display = "Wide.__new__()";
  const CallShape shape{display, params, {}};
  std::vector<PyObject*> storage(params.size(), Py_None);
  MatchedArgs values(storage.data(), params.size());
  Ref args = Ref::steal(PyTuple_Pack(1, str("a").get()));
  Ref kwargs = Ref::steal(PyDict_New());
  PyDict_SetItemString(kwargs.get(), "k100", Py_True);
  ASSERT_TRUE(match_arguments(shape, args.get(), kwargs.get(), values));
  EXPECT_EQ(values[0], PyTuple_GetItem(args.get(), 0));
  EXPECT_EQ(values[102], Py_True);
  EXPECT_EQ(values[1], nullptr);
  EXPECT_EQ(values[121], nullptr);
}

TEST(Binding, WrongTypeNamesTheQualifiedTypeName) {
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyObject* exec = PyDict_GetItemString(PyEval_GetBuiltins(), "exec");
  Ref source = str("class Outer:\n  class Inner:\n    pass\nvalue = Outer.Inner()\n");
  Ref made = Ref::steal(PyObject_CallFunctionObjArgs(exec, source.get(), globals.get(), nullptr));
  ASSERT_TRUE(made);
  raise_wrong_type(PyDict_GetItemString(globals.get(), "value"), "str");
  EXPECT_EQ(raised_text(), "'Outer.Inner' object is not an instance of 'str'");
  raise_wrong_type(Py_None, "Sequence");
  EXPECT_EQ(raised_text(), "'None' is not an instance of 'Sequence'");
}

TEST(BorrowFlag, SharedAndExclusiveBorrowsNeverLoseACountUnderThreads) {
  BorrowFlag flag;
  std::atomic<int> exclusive_held{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100000; ++i) {
        if ((i + t) % 7 == 0) {
          if (flag.try_exclusive()) {
            if (exclusive_held.fetch_add(1) != 0) overlap = true;
            exclusive_held.fetch_sub(1);
            flag.unexclusive();
          }
        } else if (flag.try_share()) {
          if (exclusive_held.load() != 0) overlap = true;
          flag.unshare();
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Every borrow was given back: an exclusive borrow is possible again.
  EXPECT_TRUE(flag.try_exclusive());
  EXPECT_FALSE(flag.try_share());
  flag.unexclusive();
  EXPECT_TRUE(flag.try_share());
  EXPECT_FALSE(flag.try_exclusive());
}

// A class of our own, as an argument kind: None or an instance under a shared borrow.
struct ProbeObject {
  PyObject_HEAD
  int value;
  BorrowFlag borrow;
};

TypeCell g_probe_type;

PyObject* probe_build_type() {
  static const ClassSpec spec{
      .name = "Probe",
      .basic_size = int(sizeof(ProbeObject)),
      .dealloc = [](PyObject* self) { free_instance(self); },
  };
  return build_type(spec);
}

struct ProbeClass {
  using Value = int;
  static constexpr const char* kName = "Probe";
  static PyObject* type() { return require_type_object(g_probe_type, "Probe", probe_build_type); }
  static BorrowFlag& flag(PyObject* self) { return reinterpret_cast<ProbeObject*>(self)->borrow; }
  static const int& value(PyObject* self) { return reinterpret_cast<ProbeObject*>(self)->value; }
};

struct ProbeArgs {
  SharedInstanceArg<ProbeClass> probe;
  bool flag = false;
};

constexpr Param kProbeParams[] = {param<&ProbeArgs::probe>("probe"), param<&ProbeArgs::flag>("flag")};

Ref new_probe(int value) {
  Ref self = Ref::steal(allocate_instance(ProbeClass::type()));
  reinterpret_cast<ProbeObject*>(self.get())->value = value;
  new (&reinterpret_cast<ProbeObject*>(self.get())->borrow) BorrowFlag();
  return self;
}

// Binds (probe, flag) into `out`; the exception's type name, text and notes when it fails.
std::string bind_probe(PyObject* probe, PyObject* flag, ProbeArgs& out) {
  std::string display = "probe()";
  const CallShape shape{display, kProbeParams, {}};
  PyObject* args[] = {probe, flag};
  MatchedArgs values(2);
  if (match_arguments(shape, args, 2, nullptr, values) && convert_arguments(shape, values, &out)) return "";
  PyObject* exc = PyErr_GetRaisedException();
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  Ref text = Ref::steal(PyObject_Str(exc));
  Ref notes = Ref::steal(PyObject_GetAttrString(exc, "__notes__"));
  PyErr_Clear();
  Ref notes_text = Ref::steal(notes ? PyObject_Repr(notes.get()) : PyUnicode_FromString("[]"));
  Py_DECREF(exc);
  return std::string(PyUnicode_AsUTF8AndSize(type_name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr) + " " + PyUnicode_AsUTF8AndSize(notes_text.get(), nullptr);
}

TEST(InstanceArgument, NoneOrAnInstanceHeldUnderASharedBorrowForTheCall) {
  Ref probe = new_probe(7);
  BorrowFlag& flag = ProbeClass::flag(probe.get());
  {
    ProbeArgs none;
    EXPECT_EQ(bind_probe(Py_None, Py_True, none), "");
    EXPECT_EQ(none.probe.value, nullptr);
  }
  {
    ProbeArgs a;
    EXPECT_EQ(bind_probe(probe.get(), Py_True, a), "");
    ASSERT_NE(a.probe.value, nullptr);
    EXPECT_EQ(*a.probe.value, 7);
    EXPECT_FALSE(flag.try_exclusive());  // the call's borrow is held
  }
  EXPECT_TRUE(flag.try_exclusive());  // and given back with the arguments
  flag.unexclusive();

  // A later argument that fails gives the borrow taken for an earlier one back.
  {
    ProbeArgs a;
    Ref one = Ref::steal(PyLong_FromLong(1));
    EXPECT_EQ(bind_probe(probe.get(), one.get(), a),
              "TypeError: 'int' object is not an instance of 'bool' [\"while processing 'flag'\"]");
  }
  EXPECT_TRUE(flag.try_exclusive());
  flag.unexclusive();
}

TEST(InstanceArgument, RefusesOtherTypesAndAnInstanceUnderAnExclusiveBorrow) {
  Ref probe = new_probe(1);
  Ref number = Ref::steal(PyLong_FromLong(5));
  ProbeArgs wrong;
  EXPECT_EQ(bind_probe(number.get(), Py_True, wrong),
            "TypeError: 'int' object is not an instance of 'Probe' [\"while processing 'probe'\"]");
  EXPECT_EQ(wrong.probe.value, nullptr);

  ExclusiveBorrow mutating;
  ASSERT_TRUE(ExclusiveBorrow::acquire(ProbeClass::flag(probe.get()), mutating));
  ProbeArgs busy;
  EXPECT_EQ(bind_probe(probe.get(), Py_True, busy),
            "RuntimeError: Already mutably borrowed [\"while processing 'probe'\"]");
  EXPECT_EQ(busy.probe.value, nullptr);
}

// An engine's request in the engine's own types, and the binding's argument
// struct around it: rows that name their converter fill the request directly.
enum class Mode : std::uint8_t { Lenient, Strict };
struct EngineRequest {
  std::optional<std::string> path;
  std::optional<std::string_view> label;
  Mode mode = Mode::Lenient;
  const int* probe = nullptr;
};
struct RequestArgs : EngineRequest {
  SharedBorrow probe_borrow;
};
using RequestParams = ParamsOf<RequestArgs>;
constexpr Param kRequestParams[] = {
    RequestParams::param<&RequestArgs::path, As<Path>>("path"),
    RequestParams::param<&RequestArgs::label, As<StrView>>("label"),
    RequestParams::param<&RequestArgs::mode, FlagAs<Mode::Strict, Mode::Lenient>>("strict"),
    RequestParams::param<&RequestArgs::probe, SharedInstance<ProbeClass, &RequestArgs::probe_borrow>>("probe")};

// Binds the four arguments into `out`; the exception's type name and text when it fails.
std::string bind_request(std::vector<PyObject*> args, RequestArgs& out) {
  std::string display = "request()";
  const CallShape shape{display, kRequestParams, {}};
  MatchedArgs values(std::size(kRequestParams));
  if (match_arguments(shape, args.data(), args.size(), nullptr, values) && convert_arguments(shape, values, &out))
    return "";
  PyObject* exc = PyErr_GetRaisedException();
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(exc)));
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_DECREF(exc);
  return std::string(PyUnicode_AsUTF8AndSize(type_name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

TEST(NamedConverters, FillTheEnginesRequestInItsOwnTypes) {
  Ref probe = new_probe(3);
  Ref path = str("a.ags"), label = str("label");
  {
    RequestArgs a;
    EXPECT_EQ(bind_request({path.get(), label.get(), Py_True, probe.get()}, a), "");
    const EngineRequest& request = a;
    EXPECT_EQ(request.path, "a.ags");
    EXPECT_EQ(request.label, "label");
    EXPECT_EQ(request.mode, Mode::Strict);
    ASSERT_NE(request.probe, nullptr);
    EXPECT_EQ(*request.probe, 3);
    EXPECT_FALSE(ProbeClass::flag(probe.get()).try_exclusive());  // the borrow is the argument struct's
  }
  EXPECT_TRUE(ProbeClass::flag(probe.get()).try_exclusive());
  ProbeClass::flag(probe.get()).unexclusive();

  RequestArgs none;
  none.path = "left over";
  EXPECT_EQ(bind_request({Py_None, Py_None, Py_False, Py_None}, none), "");
  EXPECT_EQ(none.path, std::nullopt);
  EXPECT_EQ(none.label, std::nullopt);
  EXPECT_EQ(none.mode, Mode::Lenient);
  EXPECT_EQ(none.probe, nullptr);

  // The refusals are those of the converter named: the same types, the same texts.
  Ref number = Ref::steal(PyLong_FromLong(1));
  RequestArgs wrong;
  EXPECT_EQ(bind_request({Py_None, number.get()}, wrong), "TypeError: 'int' object is not an instance of 'str'");
  EXPECT_EQ(bind_request({Py_None, Py_None, number.get()}, wrong), "TypeError: 'int' object is not an instance of 'bool'");
  EXPECT_EQ(bind_request({Py_None, Py_None, Py_False, number.get()}, wrong),
            "TypeError: 'int' object is not an instance of 'Probe'");

  // The signature shows each default as the member type's converter would.
  const RequestArgs defaults;
  EXPECT_EQ(text_signature("request", kRequestParams, &defaults, false),
            "request(path=None, label=None, strict=False, probe=None)");
}

}  // namespace
}  // namespace qdl::py

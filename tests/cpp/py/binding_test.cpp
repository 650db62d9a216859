// The binding path in an embedded interpreter: parameter tables of any length
// with keyword-only parameters, conversion into argument structs, the
// signature made from the table, and the borrow flag under threads.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace qdl::py

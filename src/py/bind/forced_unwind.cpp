// A thread that pthread_exit ends inside a call of ours waits, instead, for
// the process to end.
//
// At exit, CPython 3.12 and 3.13 end a daemon thread that asks for the
// interpreter lock by pthread_exit, and glibc unwinds its stack as if by an
// exception. Through a frame of ours that unwind would run destructors that
// touch Python objects without the lock, or std::terminate at a noexcept
// frame; and it cannot pass one at all: the C++ runtime linked into the
// module is not the unwinder glibc runs, and aborts on that unwinder's state.
// So the first frame of ours with anything to unwind stops it, and the thread
// waits there, its stack untouched, until the process ends, as CPython 3.14
// makes such a thread do. That holds however the lock was asked for: by us
// (a scope without the lock ending, a break in a long build, the thread that
// makes parse_arrow's line numbers) or by Python code that a call of ours
// runs (a table's __arrow_c_stream__).
//
// The module is linked with --wrap=__gxx_personality_v0: every frame of ours,
// the linked-in runtime's included, asks this routine first.
#include <unistd.h>
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

// Only pthread_exit and pthread_cancel unwind by force; our own exceptions
// are thrown, found, then unwound.
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
  if (actions & _UA_FORCE_UNWIND) {
    for (;;) ::pause();
  }
  return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"
